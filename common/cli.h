// What the commands' command lines share: numbers, and the help and version they print.
#ifndef D88_COMMON_CLI_H
#define D88_COMMON_CLI_H

namespace d88common {

// A number from the command line, from 0 to `max`: decimal, or hexadecimal after 0x.
bool parseNumber(const char* text, long long max, long long& value);

// Print the usage and help, or "COMMAND VERSION", on standard output; return the exit status:
// 0, or 1 when standard output could not be written.
int printHelp(const char* command, const char* usage, const char* help);
int printVersion(const char* command);

} // namespace d88common

#endif
