// What the commands' command lines share: one parser of options (getopt_long's, so that
// "--name=value", "--name value", "-oFILE", "-o FILE" and "--" mean what they mean everywhere),
// numbers, usage errors, and the help and version they print.
#ifndef D88_COMMON_CLI_H
#define D88_COMMON_CLI_H

#include <functional>
#include <string>
#include <vector>

namespace d88common {

// An option a command takes.
struct Option {
    const char* name; // the long name, without "--"
    char letter;      // the short name, or 0
    bool takesValue;
    int key; // what the option is reported by: its letter, or a number past 255
};

// The exit status of a usage error.
constexpr int usageStatus = 2;

class CommandLine {
public:
    // `usage` is the usage line(s) and `help` what follows them in --help.
    CommandLine(const char* commandName, const char* usageText, const char* helpText)
        : command(commandName), usage(usageText), help(helpText)
    {
    }

    // Reads `argv` by `options`; -h, --help and --version are answered here. `take` is called
    // for each other option in order with its value (null for one that takes none) and returns
    // "" or what is wrong with the value. Returns -1 to go on, with the rest of the arguments in
    // `operands()`, or the exit status to end with.
    int parse(int argc, char** argv, const std::vector<Option>& options,
              const std::function<std::string(int key, const char* value)>& take);
    const std::vector<const char*>& operands() const { return rest; }
    // For a command of one file: sets `path` to it and returns -1, or reports a usage error (no
    // file, or more than one) and returns its status.
    int oneFile(const char*& path) const;

    // Reports a usage error as one line, "COMMAND: PROBLEM. Try 'COMMAND --help'.", on standard
    // error; returns the usage status.
    int usageError(const std::string& problem) const;
    const char* name() const { return command; }

private:
    const char* command;
    const char* usage;
    const char* help;
    std::vector<const char*> rest;
};

// A number from the command line, from `min` to `max`: decimal digits, or hexadecimal ones after
// 0x, and nothing else (no blank, no sign, no second 0x).
bool parseNumber(const char* text, long long min, long long max, long long& value);
bool parseNumber(const char* text, int min, int max, int& value);
// "FIRST-LAST", two sector numbers (bytes), the first not above the last.
bool parseSectorRange(const char* text, int& first, int& last);

// The exit status of a failure.
constexpr int failureStatus = 1;

// Says "COMMAND: WHAT: MESSAGE" on standard error, after whatever standard output holds so far,
// so that the order of the lines is kept where both streams meet.
void say(const char* command, const std::string& what, const std::string& message);
// Says "COMMAND: MESSAGE" on standard error: a line of a command of many files that sums them up.
void saySummary(const char* command, const std::string& message);
// Says each of `messages` as `say` does, in one write: a report of thousands of lines is not
// thousands of system calls.
void sayAll(const char* command, const std::string& what, const std::vector<std::string>& messages);
// Says what failed and why, as `say` does; returns the failure status.
int fail(const char* command, const std::string& what, const std::string& reason);
// Flushes standard output: true when all of it was written, otherwise says so.
bool outputWritten(const char* command);

// Print the usage and help, or "COMMAND VERSION", on standard output; return the exit status:
// 0, or 1 when standard output could not be written.
int printHelp(const char* command, const char* usage, const char* help);
int printVersion(const char* command);

} // namespace d88common

#endif
