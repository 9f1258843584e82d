// SPDX-License-Identifier: MIT
// Whether a group that may write to a table, or to its folder, is its owner's own private group.
//
// Principles of operation: where each user has a group of their own (as Debian and Ubuntu set
// every user up, with umask 002), a file that its group may write to is still its owner's alone,
// so long as that group is nobody else's. The group counts as the owner's private group when it
// is the owner's primary group, no other account has it as its primary group, and the group
// database lists no member but the owner: the rule Debian's OpenSSH applies to ~/.ssh. Anything
// the databases do not show plainly (an owner without an account, a group without an entry, an
// entry too large to read, a database that cannot be read) is no private group.
//
// The databases are the system's (the name service, as getpwent(3) and getgrgid(3) see it)
// outside tests; a test gives files of its own in the formats of passwd(5) and group(5), so that
// no test depends on the accounts of the machine it runs on.
//
// Invariant: nothing here keeps a descriptor or memory after it returns, and nothing prints.
#pragma once

#include <stddef.h>
#include <sys/types.h>

namespace korvel {

struct AccountDatabase
{
    const char* passwdFile = nullptr; // nullptr: the system's accounts
    const char* groupFile = nullptr;  // nullptr: the system's groups
};

enum class GroupRule {
    Private,      // the owner's own private group
    NotPrimary,   // not the owner's primary group
    OtherPrimary, // another account's primary group too
    OtherMember,  // the group database lists another member
    Unknown,      // the databases do not tell: no such owner or group, or unreadable
};

constexpr size_t maxAccountName = 64;

struct GroupJudgement
{
    GroupRule rule = GroupRule::Unknown;
    char group[maxAccountName] = {}; // the group's name; empty where it has no entry
    char owner[maxAccountName] = {}; // the owner's name; empty where it has no account
    char other[maxAccountName] = {}; // of OtherPrimary and OtherMember: that account's name
};

GroupJudgement judgeGroup(uid_t owner, gid_t group, const AccountDatabase& accounts);

} // namespace korvel
