// SPDX-License-Identifier: MIT
#include "tables/account_database.h"

#include <errno.h>
#include <grp.h>
#include <pthread.h>
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace korvel {

namespace {

constexpr size_t accountBufferSize = 16 * 1024;
// A group of a whole site's members can be large; one larger than this is not shown private.
constexpr size_t groupBufferSize = 256 * 1024;

// The enumeration of the system's accounts keeps its place in the C library, shared by every
// thread of the process.
pthread_mutex_t enumeration = PTHREAD_MUTEX_INITIALIZER;

void copyName(char* to, const char* name)
{
    snprintf(to, maxAccountName, "%s", name != nullptr ? name : "");
}

// Calls visit(const passwd&) for every account; visit gives false to stop. False when the
// accounts could not be read to their end (or to where visit stopped).
template <typename Visit>
bool forEachAccount(const AccountDatabase& accounts, Visit visit)
{
    char buffer[accountBufferSize];
    passwd entry{};
    passwd* result = nullptr;
    if (accounts.passwdFile != nullptr) {
        FILE* file = fopen(accounts.passwdFile, "re");
        if (file == nullptr)
            return false;
        int error = 0;
        while ((error = fgetpwent_r(file, &entry, buffer, sizeof buffer, &result)) == 0 &&
               result != nullptr) {
            if (!visit(entry))
                break;
        }
        fclose(file);
        return error == 0 || error == ENOENT;
    }
    pthread_mutex_lock(&enumeration);
    setpwent();
    int error = 0;
    while ((error = getpwent_r(&entry, buffer, sizeof buffer, &result)) == 0 &&
           result != nullptr) {
        if (!visit(entry))
            break;
    }
    endpwent();
    pthread_mutex_unlock(&enumeration);
    return error == 0 || error == ENOENT;
}

// The owner's account: its name and primary group. False where it has none that can be read.
bool ownerAccount(uid_t owner, const AccountDatabase& accounts, GroupJudgement& judgement,
                  gid_t& primary)
{
    if (accounts.passwdFile == nullptr) {
        char buffer[accountBufferSize];
        passwd entry{};
        passwd* result = nullptr;
        if (getpwuid_r(owner, &entry, buffer, sizeof buffer, &result) != 0 || result == nullptr)
            return false;
        copyName(judgement.owner, entry.pw_name);
        primary = entry.pw_gid;
        return true;
    }
    bool found = false;
    const bool read = forEachAccount(accounts, [&](const passwd& entry) {
        if (entry.pw_uid != owner)
            return true;
        copyName(judgement.owner, entry.pw_name);
        primary = entry.pw_gid;
        found = true;
        return false;
    });
    return read && found;
}

// Another account than the owner's that has group as its primary group, into judgement.other;
// false where the accounts could not be read.
bool otherPrimary(uid_t owner, gid_t group, const AccountDatabase& accounts,
                  GroupJudgement& judgement, bool& found)
{
    found = false;
    return forEachAccount(accounts, [&](const passwd& entry) {
        // An alias of the owner's uid is the owner.
        if (entry.pw_gid != group || entry.pw_uid == owner)
            return true;
        copyName(judgement.other, entry.pw_name);
        found = true;
        return false;
    });
}

// Looks at one group entry: its name, and a member other than the owner.
void lookAtGroup(const group& entry, GroupJudgement& judgement, bool& otherMember)
{
    copyName(judgement.group, entry.gr_name);
    for (char** member = entry.gr_mem; member != nullptr && *member != nullptr; ++member) {
        if (strcmp(*member, judgement.owner) != 0) {
            copyName(judgement.other, *member);
            otherMember = true;
            return;
        }
    }
}

// The group's entry (in a file, every entry with its number): false where there is none or it
// cannot be read.
bool groupEntry(gid_t group, const AccountDatabase& accounts, GroupJudgement& judgement,
                bool& otherMember)
{
    otherMember = false;
    char* buffer = static_cast<char*>(malloc(groupBufferSize));
    if (buffer == nullptr)
        return false;
    struct group entry
    {
    };
    struct group* result = nullptr;
    bool found = false;
    bool read = true;
    if (accounts.groupFile == nullptr) {
        found = getgrgid_r(group, &entry, buffer, groupBufferSize, &result) == 0 &&
                result != nullptr;
        if (found)
            lookAtGroup(entry, judgement, otherMember);
    } else if (FILE* file = fopen(accounts.groupFile, "re")) {
        int error = 0;
        while (!otherMember &&
               (error = fgetgrent_r(file, &entry, buffer, groupBufferSize, &result)) == 0 &&
               result != nullptr) {
            if (entry.gr_gid != group)
                continue;
            found = true;
            lookAtGroup(entry, judgement, otherMember);
        }
        read = error == 0 || error == ENOENT;
        fclose(file);
    } else {
        read = false;
    }
    free(buffer);
    return read && found;
}

} // namespace

GroupJudgement judgeGroup(uid_t owner, gid_t group, const AccountDatabase& accounts)
{
    GroupJudgement judgement;
    gid_t primary = 0;
    bool otherMember = false;
    const bool haveOwner = ownerAccount(owner, accounts, judgement, primary);
    const bool haveGroup = groupEntry(group, accounts, judgement, otherMember);
    bool otherHasIt = false;
    if (!haveOwner || !haveGroup) {
        judgement.rule = GroupRule::Unknown;
        judgement.other[0] = '\0';
    } else if (primary != group) {
        judgement.rule = GroupRule::NotPrimary;
        judgement.other[0] = '\0';
    } else if (otherMember) {
        judgement.rule = GroupRule::OtherMember;
    } else if (!otherPrimary(owner, group, accounts, judgement, otherHasIt)) {
        judgement.rule = GroupRule::Unknown;
    } else {
        judgement.rule = otherHasIt ? GroupRule::OtherPrimary : GroupRule::Private;
    }
    return judgement;
}

} // namespace korvel
