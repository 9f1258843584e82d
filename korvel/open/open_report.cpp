// SPDX-License-Identifier: MIT
#include "open/open_report.h"

#include "text/printable_text.h"

#include <dirent.h>
#include <errno.h>
#include <grp.h>
#include <pwd.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace korvel {

namespace {

// Appends to a fixed buffer, cutting at its end.
class Text
{
public:
    // A size of 0 is allowed: nothing is written here, and add and addOutside then return before
    // they touch the buffer. With any other size the buffer is a terminated string from the start,
    // even when nothing is ever added.
    Text(char* buffer, size_t size) : m_buffer(buffer), m_size(size)
    {
        if (m_size > 0)
            m_buffer[0] = '\0';
    }

    // The attribute lets the compiler check the arguments against the format. It counts this as
    // argument 1, so the format is 2 and the first value is 3.
    __attribute__((format(printf, 2, 3))) void add(const char* format, ...)
    {
        // One byte is kept for the terminating NUL. Written as an addition, the test also holds
        // for a size of 0, where m_size - 1 would wrap around to a huge number.
        if (m_length + 1 >= m_size)
            return;
        va_list arguments;
        va_start(arguments, format);
        const int written = vsnprintf(m_buffer + m_length, m_size - m_length, format, arguments);
        va_end(arguments);
        // vsnprintf returns the length the whole text would have had, not what fitted, so a cut
        // text counts only as the room less its NUL. With a size of 10 and a length of 6, adding
        // "abcdef" returns 6 against a room of 4: 3 is added, the length stops at 9, and every
        // later add returns at once. An error, which is negative, leaves the length as it was.
        if (written > 0)
            m_length += static_cast<size_t>(written) < m_size - m_length
                            ? static_cast<size_t>(written)
                            : m_size - m_length - 1;
    }

    // Outside text made printable. Longer than limit bytes, its middle gives way to "...", so
    // that the cause and the fix after it always fit in the line.
    void addOutside(const char* text, size_t limit = 200)
    {
        // A null text adds nothing. The result goes straight onto m_length, so this relies on
        // shortenedPrintableText returning the bytes it wrote without the NUL, and never more than
        // the room it was given.
        if (text != nullptr && m_length + 1 < m_size)
            m_length += shortenedPrintableText(text, strlen(text), limit, m_buffer + m_length,
                                               m_size - m_length);
    }

    // Lets addSerialDevices measure how much its own list has added.
    size_t length() const { return m_length; }

private:
    char* m_buffer;
    size_t m_size;
    // Bytes in use without the NUL. It stays below m_size whenever m_size is not 0, which keeps
    // the subtractions m_size - m_length from wrapping.
    size_t m_length = 0;
};

// Takes the file type bits alone, as S_IFMT masks them. A whole st_mode such as 0100644 equals
// none of these constants and would end in the default.
const char* fileTypeName(mode_t type)
{
    switch (type) {
    case S_IFREG:
        return "a plain file";
    case S_IFDIR:
        return "a directory";
    case S_IFIFO:
        return "a FIFO";
    case S_IFSOCK:
        return "a socket";
    case S_IFBLK:
        return "a block device";
    default:
        return "not a device";
    }
}

// The serial devices a person could mean: /dev/serial/by-id where udev made it, else the
// kernel's names of USB adapters.
void addSerialDevices(Text& text)
{
    // However many there are, the fix after the list must still fit.
    constexpr size_t listLimit = 600;
    // The limit counts from here, so the words already in the line do not use up the list's share.
    const size_t start = text.length();
    int found = 0;
    // Where the folder does not exist, opendir gives null, found stays 0 and the search goes on in
    // /dev below.
    if (DIR* directory = opendir("/dev/serial/by-id")) {
        while (const dirent* entry = readdir(directory)) {
            // Leaves out "." and "..", which readdir returns as well.
            if (entry->d_name[0] == '.')
                continue;
            // Tested before an entry is added, so the last one may pass the limit: at exactly 600
            // one more still goes in, with 2 bytes of separator, 18 of folder and up to 120 of
            // name, which ends near 740.
            if (text.length() - start > listLimit) {
                text.add(", ...");
                break;
            }
            // found is raised after the comparison, so the first entry gets no separator and each
            // later one gets ", ". The names by-id are long, hence the smaller limit of 120 on the
            // next line.
            text.add("%s/dev/serial/by-id/", found++ == 0 ? "" : ", ");
            text.addOutside(entry->d_name, 120);
        }
        closedir(directory);
    }
    // Only when by-id gave nothing; otherwise the same adapter would be listed twice, once under
    // each name.
    if (found == 0) {
        if (DIR* directory = opendir("/dev")) {
            while (const dirent* entry = readdir(directory)) {
                // Compares the first 6 characters only, so ttyUSB0 and ttyACM12 pass while ttyS0
                // does not.
                if (strncmp(entry->d_name, "ttyUSB", 6) != 0 &&
                    strncmp(entry->d_name, "ttyACM", 6) != 0)
                    continue;
                if (text.length() - start > listLimit) {
                    text.add(", ...");
                    break;
                }
                text.add("%s/dev/", found++ == 0 ? "" : ", ");
                text.addOutside(entry->d_name);
            }
            closedir(directory);
        }
    }
    if (found == 0)
        text.add("none found");
}

// Writes the group's name, or its number where the name cannot be had, so the sentence around it
// always has something to show.
void addGroup(Text& text, gid_t group)
{
    // getgrgid_r puts the strings of entry in here, so gr_name is valid only while this function
    // runs. A group whose data does not fit makes the call fail with ERANGE, and the number is
    // written instead.
    char buffer[1024];
    struct group entry
    {
    };
    struct group* result = nullptr;
    // Both tests are needed: for a group that does not exist the call returns 0 as well, but
    // leaves result null.
    if (getgrgid_r(group, &entry, buffer, sizeof buffer, &result) == 0 && result != nullptr)
        text.addOutside(result->gr_name, 64);
    else
        text.add("%u", static_cast<unsigned>(group));
}

// The number is shown in either case, as "root (uid 0)" or just "uid 1234", since an account may
// have no name on this host. The buffer and the two tests work as in addGroup.
void addUser(Text& text, uid_t user)
{
    char buffer[1024];
    passwd entry{};
    passwd* result = nullptr;
    if (getpwuid_r(user, &entry, buffer, sizeof buffer, &result) == 0 && result != nullptr) {
        text.addOutside(result->pw_name, 64);
        text.add(" (uid %u)", static_cast<unsigned>(user));
    } else {
        text.add("uid %u", static_cast<unsigned>(user));
    }
}

// What keeps this user out, and what would let them in; never the group root, which would
// give away the whole machine.
void addPermissionFix(Text& text, const OpenAttempt& attempt)
{
    // Each branch starts with "; " because it continues the words "permission denied" that
    // addCause has just written.
    switch (attempt.barrier) {
    case Barrier::Folder:
        // blockedFolder is a length, not a text: how many leading bytes of where.path name the
        // folder that refuses. 0 means that the folder is not known.
        if (attempt.blockedFolder > 0) {
            // As large as the path itself, so any leading part of it fits with its NUL.
            char folder[sizeof attempt.where.path];
            // The precision copies only the leading bytes: with the path /dev/serial/by-id/x and a
            // blockedFolder of 11, folder becomes "/dev/serial". A precision given with * has to
            // be an int, hence the cast.
            snprintf(folder, sizeof folder, "%.*s", static_cast<int>(attempt.blockedFolder),
                     attempt.where.path);
            text.add("; the folder ");
            text.addOutside(folder);
            text.add(" cannot be entered");
        } else {
            text.add("; a folder on the way to it cannot be entered");
        }
        text.add("; name a device in a folder you may enter, or ask for access to it");
        break;
    case Barrier::Group:
        text.add("; add yourself to the group ");
        addGroup(text, attempt.group);
        text.add(" (sudo usermod -aG ");
        addGroup(text, attempt.group);
        text.add(" $USER) and log in again");
        break;
    case Barrier::Mode:
        // The mask keeps the permission, set-id and sticky bits and drops the file type, so a
        // character device's mode of 020620 is shown as 0620.
        text.add("; its mode %04o (owner ", static_cast<unsigned>(attempt.mode & 07777));
        addUser(text, attempt.owner);
        text.add(", group ");
        addGroup(text, attempt.group);
        text.add(") lets no group that you could join write to it; a udev rule can give it "
                 "one, e.g. GROUP=\"dialout\", MODE=\"0660\"");
        break;
    // The mode bits would let the user in, so the mode is shown as evidence and the refusal is put
    // down to something beyond it.
    case Barrier::Unknown:
        text.add("; its mode %04o (group ", static_cast<unsigned>(attempt.mode & 07777));
        addGroup(text, attempt.group);
        text.add(") lets you write, so an ACL or a security module refuses");
        break;
    }
}

// Why the group that may write to a table or its folder is not its owner's own private group:
// the rule that failed.
void addGroupRule(Text& text, const TableStatus& status)
{
    const GroupJudgement& group = status.group;
    text.add("writable by ");
    // Write permission for everybody settles the matter whatever the group is, so the group's rule
    // is not looked at.
    if (status.others) {
        text.add("others (mode %04o)", static_cast<unsigned>(status.mode));
        return;
    }
    text.add("the group ");
    if (group.group[0] != '\0')
        text.addOutside(group.group, 64);
    else
        text.add("without a name");
    text.add(" (mode %04o), not its owner's private group: ", static_cast<unsigned>(status.mode));
    // The name in group.other depends on the rule: an account that has this group as its primary
    // one too, or a member of the group.
    switch (group.rule) {
    case GroupRule::NotPrimary:
        text.add("it is not the primary group of its owner, ");
        text.addOutside(group.owner, 64);
        break;
    case GroupRule::OtherPrimary:
        text.add("it is the primary group of ");
        text.addOutside(group.other, 64);
        text.add(" too");
        break;
    case GroupRule::OtherMember:
        text.add("it has ");
        text.addOutside(group.other, 64);
        text.add(" as a member");
        break;
    // Private breaks no rule; it shares the vague words of Unknown so that the sentence begun
    // above is finished for every value.
    case GroupRule::Private:
    case GroupRule::Unknown:
        text.add("the account database does not show it as one");
        break;
    }
}

// What is wrong with a table that is there but not read, after "TABLE: ".
void addTableProblem(Text& text, const TableStatus& status)
{
    // Adds only the middle of a sentence: addCause and describeTableRefusal write the table's name
    // before it and the fix after it.
    switch (status.state) {
    case TableState::Missing:
    case TableState::Read:
        break;
    case TableState::Unreadable:
        text.add("cannot be read (%s)", strerror(status.error));
        break;
    case TableState::NotAFile:
        text.add("not a plain file");
        break;
    case TableState::ForeignOwner:
        text.add("owned by ");
        addUser(text, status.owner);
        text.add(", who is neither you nor root");
        break;
    case TableState::WritableByOthers:
        addGroupRule(text, status);
        break;
    case TableState::TooLarge:
        text.add("larger than %zu KiB", maxTableSize / 1024);
        break;
    // In the two Folder states owner, others, mode and group describe the folder that holds the
    // table; in the states above they describe the table itself.
    case TableState::FolderForeignOwner:
        text.add("in the folder ");
        text.addOutside(status.folder);
        text.add(", owned by ");
        addUser(text, status.owner);
        text.add(", who is neither you nor root");
        break;
    case TableState::FolderWritableByOthers:
        text.add("in the folder ");
        text.addOutside(status.folder);
        text.add(", ");
        addGroupRule(text, status);
        break;
    }
}

// What makes a table that is not read one that is, shown as lines name it.
void addTableFix(Text& text, const char* shown, const TableStatus& status)
{
    switch (status.state) {
    case TableState::Missing:
    case TableState::Read:
        break;
    case TableState::Unreadable:
        // EAGAIN marks a table that changed during the look, which passes by itself; for any other
        // error something about the file has to change first.
        if (status.error == EAGAIN)
            text.add("it changed while it was looked at; try again");
        else
            text.add("make it a plain file that you may read, or remove it");
        break;
    case TableState::NotAFile:
        text.add("make it a plain file of COMn=PATH lines, or remove it");
        break;
    case TableState::ForeignOwner:
        // The colon after root with no group behind it makes chown set root's login group too, so
        // the old group does not stay on the file.
        text.add("have it owned by you or root (sudo chown root: ");
        text.addOutside(shown);
        text.add("), or remove it");
        break;
    case TableState::WritableByOthers:
        // With others able to write, both bits go at once: 0666 becomes 0644. Taking away only the
        // others' bit would leave 0664, and the group's rule might then refuse the table. With
        // only the group at fault, 0664 becomes 0644.
        text.add(status.others ? "chmod go-w " : "chmod g-w ");
        text.addOutside(shown);
        break;
    case TableState::TooLarge:
        text.add("make it shorter than %zu KiB", maxTableSize / 1024);
        break;
    case TableState::FolderForeignOwner:
        // No chmod is offered here, because only the folder's owner or root may change its mode.
        text.add("keep the table in a folder of your own");
        break;
    case TableState::FolderWritableByOthers:
        // The folder is named, not the table: write permission on a folder is what lets someone
        // replace a file in it, whatever the file's own mode is.
        text.add(status.others ? "chmod go-w " : "chmod g-w ");
        text.addOutside(status.folder);
        break;
    }
}

// A pid of 0 stands for no known process; the callers here test for it first.
void addProcess(Text& text, const platform::Process& process)
{
    text.addOutside(process.name);
    text.add(" (pid %ld)", process.pid);
}

// The programs of a desktop that take a new USB serial adapter for something of their own, and
// how to keep each off it; nullptr for any other.
const char* takerFix(const platform::Process& process)
{
    // Names are compared whole and with case. The strings begin with "; " so that they can follow
    // a process's name directly, and being literals they stay valid after the return.
    if (strcmp(process.name, "ModemManager") == 0)
        return "; it tries every new serial device for a modem for some seconds: keep it off this "
               "adapter with ENV{ID_MM_DEVICE_IGNORE}=\"1\" in a udev rule (as in the example "
               "70-lanterix.rules), or press the port's button again once it lets go";
    if (strcmp(process.name, "brltty") == 0)
        return "; it takes USB serial adapters (CH340, CP210x) for braille displays, and their "
               "node goes as soon as it comes; where no braille display is used, remove it (sudo "
               "apt remove brltty)";
    return nullptr;
}

// The fix that fits where the port's path came from: a table's line is changed in the table, and
// the variable where the variable named it, since only what counts first changes anything.
void addRenaming(Text& text, const OpenAttempt& attempt, int port, const char* what)
{
    // what is a noun phrase that has to fit after both "name" and "to". For port 3 without any
    // mapping, "its device file" gives "name its device file with korvel-ports --set COM3 PATH, or
    // set KORVEL_COM3 to it".
    switch (attempt.where.kind) {
    case PortSource::Variable:
        text.add("set ");
        text.addOutside(attempt.where.source, 100);
        text.add(" to %s", what);
        break;
    case PortSource::UserTable:
        text.add("name %s with korvel-ports --set COM%d PATH, or edit ", what, port);
        text.addOutside(attempt.where.source);
        break;
    case PortSource::SystemTable:
        // The user's own table comes first in the advice because it overrides this one and needs
        // no right to edit the system's file.
        text.add("name %s in your own table with korvel-ports --set COM%d PATH, which comes "
                 "first, or have ",
                 what, port);
        text.addOutside(attempt.where.source);
        text.add(" edited");
        break;
    case PortSource::Default:
    case PortSource::IgnoredTable: // whose own line gives its own fix
        text.add("name %s with korvel-ports --set COM%d PATH, or set KORVEL_COM%d to it", what,
                 port, port);
        break;
    }
}

// port is 0 where there is no hint to give.
void addCause(Text& text, const OpenAttempt& attempt, int port, bool withHint, bool withFix = true)
{
    // withHint adds what to do next and is set only for describeFailure. withFix matters only to
    // PermissionDenied, whose fix describeStatus shows even without hints and describeCause leaves
    // out. port is printed only under withHint, which is why the other two may pass 0.
    switch (attempt.cause) {
    case Cause::Opened:
    case Cause::NotRefused:
        text.add("ok");
        break;
    case Cause::Stopped:
        text.add("stopped by a close");
        break;
    case Cause::BadSettings:
        text.add("settings not understood");
        if (withHint)
            text.add("; they read COMn:baud,parity,databits,stopbits, e.g. COM1:9600,N,8,1");
        break;
    case Cause::NoSuchDevice:
        text.add(attempt.error == ENAMETOOLONG ? "path too long" : "no such device");
        if (withHint) {
            text.add("; serial devices present: ");
            addSerialDevices(text);
            text.add("; plug the adapter in, or ");
            addRenaming(text, attempt, port, "its device file");
            // The device may be absent because a program took it, so a known taker that is running
            // is named as well. A pid of 0, or a program takerFix has no words for, adds nothing.
            if (const char* fix = attempt.taker.pid != 0 ? takerFix(attempt.taker) : nullptr) {
                text.add("; ");
                addProcess(text, attempt.taker);
                text.add(" runs%s", fix);
            }
        }
        break;
    case Cause::PermissionDenied:
        text.add("permission denied");
        if (withFix) // korvel-ports shows it too: the cause alone helps nobody
            addPermissionFix(text, attempt);
        break;
    case Cause::NotCharacterDevice:
        // The type is told even without a hint, e.g. "a directory, not a serial device", since it
        // is the cause itself.
        text.add("%s, not a serial device", fileTypeName(attempt.fileType));
        if (withHint) {
            text.add("; refused without opening it; ");
            addRenaming(text, attempt, port, "a serial device such as /dev/ttyUSB0");
        }
        break;
    case Cause::PseudoTerminalMaster:
        text.add("a pseudo-terminal master");
        if (withHint)
            text.add("; refused, it would make a new terminal that nothing reads; name the "
                     "terminal's /dev/pts/N side instead");
        break;
    case Cause::Console:
        text.add("the system console");
        if (withHint) {
            text.add("; refused, so that LED frames never reach the console; ");
            addRenaming(text, attempt, port, "the adapter's device file");
        }
        break;
    case Cause::ControllingTerminal:
        text.add("a session's controlling terminal");
        if (attempt.process.pid != 0) {
            text.add(", of ");
            addProcess(text, attempt.process);
        }
        if (withHint)
            text.add("; refused, so that LED frames never reach a login or a terminal "
                     "session; name another port");
        break;
    case Cause::Changed:
        text.add("the path changed while it was opened");
        if (withHint)
            text.add("; refused; try again");
        break;
    case Cause::NotATerminal:
        text.add("not a terminal");
        if (withHint)
            text.add("; this device is no serial port; name one such as /dev/ttyUSB0");
        break;
    case Cause::NoUart:
        text.add("no UART");
        // An error of 0 means that no system call gave a reason, and strerror would then print a
        // misleading "Success".
        if (attempt.error != 0)
            text.add(" (%s)", strerror(attempt.error));
        if (withHint)
            text.add("; the port exists but no serial hardware answers behind it; use the "
                     "adapter's device, e.g. /dev/ttyUSB0 (korvel-ports lists them)");
        break;
    case Cause::Busy:
        // Nobody was found holding the port, but its lock names a process that has ended. The
        // break inside leaves the whole switch, so the words for a living holder are not added
        // too.
        if (attempt.process.pid == 0 && attempt.exitedOwner != 0) {
            text.add("busy, under a stale lock: pid %ld took it and has exited, and a program "
                     "it started holds the port still",
                     attempt.exitedOwner);
            if (withHint) {
                text.add("; end that program (fuser -v ");
                text.addOutside(attempt.where.path);
                text.add(" names it, run as root for other users' programs)");
            }
            break;
        }
        text.add("busy, held by ");
        if (attempt.process.pid != 0)
            addProcess(text, attempt.process);
        else
            text.add("another program");
        if (!withHint)
            break;
        // ModemManager and brltty start by themselves, so being told to close them would not help
        // for long; they get their own fix, and any other holder gets the general one.
        if (const char* fix = attempt.process.pid != 0 ? takerFix(attempt.process) : nullptr)
            text.add("%s", fix);
        else
            text.add("; close that program first, two writers would mix their frames");
        break;
    case Cause::TableIgnored:
        // The short form ends here; everything after it needs the real port number.
        if (!withHint) {
            text.add("port table ignored"); // which, the source says
            break;
        }
        text.add("not opened: its port table ");
        text.addOutside(attempt.where.source);
        text.add(" is ignored");
        {
            text.add(": ");
            // Problem and fix are the same words that describeTableRefusal uses, so both lines
            // about one table agree.
            addTableProblem(text, attempt.where.table);
            text.add("; no port goes past a table that could name it to a default, which may be "
                     "the console; ");
            addTableFix(text, attempt.where.source, attempt.where.table);
            text.add(", or set KORVEL_COM%d", port);
        }
        break;
    case Cause::Failed:
        text.add("cannot open: %s", strerror(attempt.error));
        break;
    }
}

// "USB 0403:6001 serial A10ABCDE interface 00", or "... interface 00 in USB port 1-2" for an
// adapter without a serial number, which only its port tells apart.
void addIdentity(Text& text, const DeviceIdentity& identity)
{
    // Does not look at identity.known, so the caller has to. describeBack and the awaited side of
    // describeStranger pass theirs on untested and therefore need a known identity.
    text.add("USB ");
    text.addOutside(identity.vendor);
    text.add(":");
    text.addOutside(identity.product);
    // The serial number and the USB port exclude each other: exactly one of them is written,
    // depending on whether serial is empty.
    if (identity.serial[0] != '\0') {
        text.add(" serial ");
        text.addOutside(identity.serial);
    }
    text.add(" interface ");
    text.addOutside(identity.interface);
    if (identity.serial[0] == '\0') {
        text.add(" in USB port ");
        text.addOutside(identity.usbPort);
    }
}

// The common start of the lines about one port, e.g. "libKORVEL: COM1 -> /dev/ttyUSB0
// (KORVEL_COM1)". It ends without a colon so that each caller can go on in its own way.
void addPort(Text& text, int port, const PortPath& where)
{
    text.add("libKORVEL: COM%d -> ", port);
    text.addOutside(where.path);
    text.add(" (");
    text.addOutside(where.source, 100);
    text.add(")");
}

} // namespace

void describeStatus(const OpenAttempt& attempt, char* buffer, size_t size)
{
    Text text(buffer, size);
    addCause(text, attempt, 0, false);
}

void describeCause(const OpenAttempt& attempt, char* buffer, size_t size)
{
    Text text(buffer, size);
    addCause(text, attempt, 0, false, false);
}

void describeFailure(const OpenAttempt& attempt, int port, const char* settings, char* buffer,
                     size_t size)
{
    Text text(buffer, size);
    // Settings that were not understood give no port or path to rely on, so the line quotes the
    // string itself.
    if (attempt.cause == Cause::BadSettings) {
        text.add("libKORVEL: \"");
        // addOutside skips a null pointer, which would leave empty quotes, so null is spelled out.
        text.addOutside(settings != nullptr ? settings : "(null)", 100);
        text.add("\": ");
    } else if (attempt.cause == Cause::TableIgnored) {
        text.add("libKORVEL: COM%d: ", port); // no device file to name
    } else {
        addPort(text, port, attempt.where);
        text.add(": ");
    }
    addCause(text, attempt, port, true);
}

void describeIdentity(const DeviceIdentity& identity, char* buffer, size_t size)
{
    Text text(buffer, size);
    if (identity.known)
        addIdentity(text, identity);
    else
        text.add("none");
}

void describeGone(int port, const PortPath& where, const DeviceIdentity& identity, int error,
                  char* buffer, size_t size)
{
    Text text(buffer, size);
    addPort(text, port, where);
    text.add(": the device went away");
    if (error != 0)
        text.add(" (%s)", strerror(error));
    // Whether the identity is known decides what is promised: only a device that can be recognised
    // is waited for.
    if (identity.known) {
        text.add("; the port is closed; waiting for ");
        addIdentity(text, identity);
        text.add(" to come back there, or press a port's button");
    } else {
        text.add("; the port is closed; it has no USB identity, so it is not opened again by "
                 "itself: plug it in again and press the port's button");
    }
}

void describeBack(int port, const PortPath& where, const DeviceIdentity& identity, int resent,
                  char* buffer, size_t size)
{
    Text text(buffer, size);
    addPort(text, port, where);
    text.add(": ");
    addIdentity(text, identity);
    // The plural depends on exactly 1, so 0 reads "0 frames", 1 "1 frame" and 2 "2 frames"; the
    // other counts in these lines work the same way.
    text.add(" is back; the port is open again with its settings, %d frame%s sent again", resent,
             resent == 1 ? "" : "s");
}

void describeCut(int port, const PortPath& where, int missing, char* buffer, size_t size)
{
    Text text(buffer, size);
    addPort(text, port, where);
    // A positive count comes from a line that was stuck, 0 from a caller that had not given the
    // whole frame; the consequence below is the same for both.
    if (missing > 0)
        text.add(": the port was closed while the line was stuck, %d byte%s before the end of a "
                 "frame",
                 missing, missing == 1 ? "" : "s");
    else
        text.add(": the port was closed inside a frame that was not given whole");
    text.add("; the device was left inside a frame and reads what comes next out of step until "
             "it is reset");
}

void describeStranger(int port, const PortPath& where, const DeviceIdentity& awaited,
                      const DeviceIdentity& found, char* buffer, size_t size)
{
    Text text(buffer, size);
    addPort(text, port, where);
    text.add(": another device is there now, ");
    // The device found may lack an identity; the awaited one cannot, or there would be nothing to
    // compare with.
    if (found.known)
        addIdentity(text, found);
    else
        text.add("one without a USB identity");
    text.add("; not used; still waiting for ");
    addIdentity(text, awaited);
    text.add(", or press the port's button to use it");
}

void describeStuck(int port, const PortPath& where, long long timeoutMilliseconds, char* buffer,
                   size_t size)
{
    Text text(buffer, size);
    addPort(text, port, where);
    text.add(": the line has taken nothing for %lld ms; frames are dropped whole until it moves "
             "again",
             timeoutMilliseconds);
}

void describeMoving(int port, const PortPath& where, long long droppedFrames, char* buffer,
                    size_t size)
{
    Text text(buffer, size);
    addPort(text, port, where);
    text.add(": the line moves again; %lld frame%s dropped while it was stuck", droppedFrames,
             droppedFrames == 1 ? "" : "s");
}

void describeCutLook(char* buffer, size_t size)
{
    Text text(buffer, size);
    text.add("the look for other writers was cut short");
}

void describeCutLookLine(int port, const OpenAttempt& attempt, char* buffer, size_t size)
{
    Text text(buffer, size);
    addPort(text, port, attempt.where);
    // The processes passed over come first and all that were listed second: 40 of 300 means that
    // 260 were looked at.
    text.add(": opened, but the look for other writers passed over %lu of %lu processes, the "
             "oldest, which hold the most descriptors, for lack of time; make sure no other "
             "program writes to it",
             attempt.unlookedProcesses, attempt.listedProcesses);
}

void describeMalformedLine(const char* shown, int lineNumber, Malformed why, char* buffer,
                           size_t size)
{
    Text text(buffer, size);
    text.add("libKORVEL: ");
    text.addOutside(shown);
    text.add(":%d: %s; line ignored", lineNumber, malformedWords(why));
}

void describeMoreMalformedLines(const char* shown, int count, char* buffer, size_t size)
{
    Text text(buffer, size);
    text.add("libKORVEL: ");
    text.addOutside(shown);
    text.add(": %d more malformed line%s ignored", count, count == 1 ? "" : "s");
}

void describeTableRefusal(const char* shown, const TableStatus& status, char* buffer, size_t size)
{
    Text text(buffer, size);
    text.add("libKORVEL: ");
    text.addOutside(shown);
    text.add(": ");
    // Returns before the words "table ignored" and the fix, which would be untrue of a table that
    // was read. reportTableFindings filters both states out before it calls.
    if (status.state == TableState::Missing || status.state == TableState::Read) {
        text.add("read");
        return;
    }
    addTableProblem(text, status);
    text.add("; table ignored");
    // Only the ownership and write states get a reason; the others explain themselves. In the
    // Folder states the risk is a swapped table rather than a changed one, hence the different
    // words.
    switch (status.state) {
    case TableState::ForeignOwner:
    case TableState::WritableByOthers:
        text.add(", since whoever else can write it could point the panel at any terminal");
        break;
    case TableState::FolderForeignOwner:
    case TableState::FolderWritableByOthers:
        text.add(", since whoever else can write there could put another table in its place");
        break;
    default:
        break;
    }
    text.add("; ");
    addTableFix(text, shown, status);
}

void reportTableFindings(const char* shown, const TableFindings& findings,
                         const TableNotices& notices)
{
    // One buffer serves all the lines and is overwritten by the next, so a notices.write that
    // wants to keep the text has to copy it during the call.
    char line[reportLineSize];
    auto say = [&notices, &line] {
        // Without a callback the lines go to stderr. Both ways get the line without a line feed;
        // report adds its own.
        if (notices.write != nullptr)
            notices.write(notices.context, line);
        else
            report(line);
    };
    // A table that was not read has no lines to judge, so it gets its refusal alone. A missing one
    // is normal and gets no line at all.
    if (findings.status.state != TableState::Read) {
        if (findings.status.state != TableState::Missing) {
            describeTableRefusal(shown, findings.status, line, sizeof line);
            say();
        }
        return;
    }
    // malformedCount counts every bad line, while details are taken only for the first
    // maxMalformedLines. Without this bound the loop would read past what was kept.
    const int kept =
        findings.malformedCount < maxMalformedLines ? findings.malformedCount : maxMalformedLines;
    for (int index = 0; index < kept; ++index) {
        describeMalformedLine(shown, findings.malformed[index].number,
                              findings.malformed[index].why, line, sizeof line);
        say();
    }
    // Sums up the rest in one line: with 3 bad lines beyond the maximum it says "3 more malformed
    // lines ignored".
    if (findings.malformedCount > maxMalformedLines) {
        describeMoreMalformedLines(shown, findings.malformedCount - maxMalformedLines, line,
                                   sizeof line);
        say();
    }
}

void report(const char* line)
{
    // A full line is reportLineSize - 1 characters and a NUL, so one byte more makes room for the
    // line feed.
    char buffer[reportLineSize + 1]; // and its line feed
    // Text and line feed are joined first so that they can go out in a single write, and output
    // from other threads or programs does not fall between them.
    const int length = snprintf(buffer, sizeof buffer, "%s\n", line);
    if (length <= 0)
        return;
    // snprintf returns the wanted length even when it cut the text; taking it as it is would send
    // bytes from beyond the buffer.
    size_t left = static_cast<size_t>(length) < sizeof buffer ? static_cast<size_t>(length)
                                                              : sizeof buffer - 1;
    const char* next = buffer;
    // write may change errno, and a caller may still want to look at its own error after
    // reporting, so the value is put back at the end.
    const int saved = errno;
    while (left > 0) {
        const ssize_t written = write(STDERR_FILENO, next, left);
        // A signal that arrives before anything was written is no failure; the same bytes are
        // tried again.
        if (written < 0 && errno == EINTR)
            continue;
        // Any other error gives up quietly, as there is nowhere left to report it; stopping at 0
        // as well keeps the loop from spinning.
        if (written <= 0)
            break;
        // A pipe or terminal may take only part of the line; the next round goes on after the
        // bytes already taken.
        next += written;
        left -= static_cast<size_t>(written);
    }
    errno = saved;
}

} // namespace korvel
