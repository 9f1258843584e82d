// SPDX-License-Identifier: MIT
// table_bench: what reading a port table costs an open. Every OPENCOM reads the user's table and,
// where it names no port, the system's, so this is time on the line thread before each open.
//
// Principles of operation: a table of its own in a temporary folder of its own, of a few lines,
// of 1,000 lines and of the largest size a table may have, is looked up again and again for its
// last port, as an open does: judged through a descriptor that opens nothing, its folder judged,
// then opened and read. The figures are medians over many lookups, in microseconds, on the
// steady clock. The last line printed is one summary of key=value pairs.
#include "tables/port_table_file.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

double now()
{
    timespec time{};
    clock_gettime(CLOCK_MONOTONIC, &time);
    return static_cast<double>(time.tv_sec) * 1e6 + static_cast<double>(time.tv_nsec) / 1e3;
}

bool writeTable(const std::string& path, const std::string& text)
{
    FILE* file = fopen(path.c_str(), "w");
    if (file == nullptr)
        return false;
    const bool written = fwrite(text.data(), 1, text.size(), file) == text.size();
    return fclose(file) == 0 && written && chmod(path.c_str(), 0644) == 0;
}

// The median of rounds lookups of port in the table at path, in microseconds; negative when the
// table does not give the port.
double medianLookup(const std::string& path, int port, int rounds)
{
    std::vector<double> times;
    times.reserve(static_cast<size_t>(rounds));
    char found[korvel::maxTablePath];
    for (int round = 0; round < rounds; ++round) {
        korvel::TableFindings findings;
        int line = 0;
        const double start = now();
        const bool named =
            korvel::tableEntry(path.c_str(), {}, port, found, sizeof found, line, findings);
        times.push_back(now() - start);
        if (!named)
            return -1;
    }
    std::nth_element(times.begin(), times.begin() + rounds / 2, times.end());
    return times[static_cast<size_t>(rounds / 2)];
}

} // namespace

int main(int argc, char* argv[])
{
    int rounds = 2000;
    if (argc == 3 && strcmp(argv[1], "--rounds") == 0)
        rounds = std::max(1, atoi(argv[2]));
    char folder[] = "/tmp/korvel-table-bench-XXXXXX";
    if (mkdtemp(folder) == nullptr) {
        perror("table_bench: mkdtemp");
        return 1;
    }
    const std::string path = std::string(folder) + "/ports";
    struct Size
    {
        const char* name;
        std::string text;
    };
    std::string thousand;
    for (int line = 0; line < 999; ++line)
        thousand += "# a comment line of about forty characters\n";
    thousand += "COM4=/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A10ABCDE-if00-port0\n";
    std::string largest(korvel::maxTableSize - 20, '#');
    largest += "\nCOM4=/dev/ttyUSB0\n";
    const Size sizes[] = {
        {"4_lines",
         "# "
         "ports\nCOM1=/dev/ttyUSB0\nCOM2=/dev/ttyUSB1\nCOM4=/dev/serial/by-id/usb-x-if00-port0\n"},
        {"1000_lines", thousand},
        {"64_kib", largest},
    };
    std::string summary;
    int status = 0;
    for (const Size& size : sizes) {
        if (!writeTable(path, size.text)) {
            perror("table_bench: writing the table");
            status = 1;
            break;
        }
        const double median = medianLookup(path, 4, rounds);
        if (median < 0) {
            fprintf(stderr, "table_bench: the %s table gave no COM4\n", size.name);
            status = 1;
            break;
        }
        printf("lookup of COM4 in a table of %s (%zu bytes): median %.1f us over %d\n", size.name,
               size.text.size(), median, rounds);
        summary += std::string(summary.empty() ? "" : " ") + "lookup_us_" + size.name + "=" +
                   std::to_string(median);
    }
    unlink(path.c_str());
    rmdir(folder);
    if (status == 0)
        printf("%s\n", summary.c_str());
    return status;
}
