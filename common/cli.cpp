#include "common/cli.h"

#include <getopt.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace d88common {

namespace {

int finish(const char* command)
{
    return outputWritten(command) ? 0 : failureStatus;
}

constexpr int helpKey = 'h', versionKey = 256 + 1000;

// What is wrong with an option that getopt_long did not take: `letter` is the short option it
// does not know, or 0 when `arg` is a long one it does not know, cannot tell from another by the
// letters given, or that was given a value it does not take.
std::string refused(const char* arg, int letter, const std::vector<Option>& options)
{
    bool known = false;
    for (const Option& o : options)
        known = known || o.key == letter;
    if (letter && !known)
        return std::string("unknown option -") + char(letter);
    const std::string name = arg ? arg : "";
    if (name.compare(0, 2, "--") != 0)
        return "unknown option " + name;
    const size_t equals = name.find('=');
    const std::string bare = name.substr(2, equals == std::string::npos ? equals : equals - 2);
    int matches = 0;
    for (const Option& o : options) {
        if (bare == o.name)
            return o.takesValue ? "unknown option " + name : "--" + bare + " takes no value";
        matches += std::strncmp(o.name, bare.c_str(), bare.size()) == 0;
    }
    return matches > 1 ? "option --" + bare + " is ambiguous" : "unknown option " + name;
}

} // namespace

int CommandLine::parse(int argc, char** argv, const std::vector<Option>& options,
                       const std::function<std::string(int, const char*)>& take)
{
    std::vector<Option> all = options;
    all.push_back({"help", 'h', false, helpKey});
    all.push_back({"version", 0, false, versionKey});
    std::vector<struct option> longOptions;
    std::string letters = ":"; // a missing value is told apart from an unknown option
    for (const Option& o : all) {
        longOptions.push_back(
            {o.name, o.takesValue ? required_argument : no_argument, nullptr, o.key});
        if (o.letter) {
            letters += o.letter;
            if (o.takesValue)
                letters += ':';
        }
    }
    longOptions.push_back({nullptr, 0, nullptr, 0});

    // Every parse starts afresh: the commands also run in process, more than once.
    optind = 0;
    opterr = 0;
    rest.clear();
    for (;;) {
        const int key = getopt_long(argc, argv, letters.c_str(), longOptions.data(), nullptr);
        if (key == -1)
            break;
        if (key == '?')
            return usageError(refused(argv[optind > 0 ? optind - 1 : 0], optopt, all));
        const Option* option = nullptr;
        for (const Option& o : all)
            if (o.key == (key == ':' ? optopt : key))
                option = &o;
        if (!option) // not in the table getopt_long was given: cannot happen
            return usageError("unknown option");
        const std::string shown = std::string("--") + option->name;
        if (key == ':')
            return usageError(shown + " needs a value");
        if (key == helpKey)
            return printHelp(command, usage, help);
        if (key == versionKey)
            return printVersion(command);
        const char* value = option->takesValue ? optarg : nullptr;
        const std::string problem = take(key, value);
        if (!problem.empty())
            return usageError(shown + " '" + (value ? value : "") + "': " + problem);
    }
    for (int i = optind; i < argc; ++i)
        rest.push_back(argv[i]);
    return -1;
}

void say(const char* command, const std::string& what, const std::string& message)
{
    std::fflush(stdout);
    std::fprintf(stderr, "%s: %s: %s\n", command, what.c_str(), message.c_str());
}

void saySummary(const char* command, const std::string& message)
{
    std::fflush(stdout);
    std::fprintf(stderr, "%s: %s\n", command, message.c_str());
}

void sayAll(const char* command, const std::string& what, const std::vector<std::string>& messages)
{
    std::string lines;
    for (const std::string& m : messages)
        lines += std::string(command) + ": " + what + ": " + m + "\n";
    std::fflush(stdout);
    std::fwrite(lines.data(), 1, lines.size(), stderr);
}

int fail(const char* command, const std::string& what, const std::string& reason)
{
    say(command, what, reason);
    return failureStatus;
}

bool outputWritten(const char* command)
{
    // After an earlier failed write, errno still tells why: it is said as soon as it is met.
    if (std::fflush(stdout) == 0 && !std::ferror(stdout))
        return true;
    say(command, "standard output", std::strerror(errno ? errno : EIO));
    return false;
}

int CommandLine::oneFile(const char*& path) const
{
    if (rest.empty())
        return usageError("no file given");
    if (rest.size() > 1)
        return usageError(std::string("more than one file: ") + rest[1]);
    path = rest[0];
    return -1;
}

int CommandLine::usageError(const std::string& problem) const
{
    std::fflush(stdout);
    std::fprintf(stderr, "%s: %s. Try '%s --help'.\n", command, problem.c_str(), command);
    return usageStatus;
}

bool parseNumber(const char* text, long long min, long long max, long long& value)
{
    // Exactly the digits, every character of them: std::from_chars takes no blank, no sign and
    // no second "0x", as strtoull would.
    if (!text)
        return false;
    const bool hex = text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const char* digits = hex ? text + 2 : text;
    const char* end = digits + std::strlen(digits);
    unsigned long long v = 0;
    const std::from_chars_result got = std::from_chars(digits, end, v, hex ? 16 : 10);
    if (got.ec != std::errc() || got.ptr != end || got.ptr == digits ||
        v > static_cast<unsigned long long>(max) || static_cast<long long>(v) < min)
        return false;
    value = static_cast<long long>(v);
    return true;
}

bool parseNumber(const char* text, int min, int max, int& value)
{
    long long v = 0;
    if (!parseNumber(text, min, max, v))
        return false;
    value = int(v);
    return true;
}

int printHelp(const char* command, const char* usage, const char* help)
{
    std::printf("%s\n%s", usage, help);
    return finish(command);
}

int printVersion(const char* command)
{
    std::printf("%s %s\n", command, D88_VERSION);
    return finish(command);
}

bool parseSectorRange(const char* text, int& first, int& last)
{
    const char* dash = std::strchr(text, '-');
    if (!dash)
        return false;
    const std::string a(text, dash);
    return parseNumber(a.c_str(), 0, 255, first) && parseNumber(dash + 1, 0, 255, last) &&
           first <= last;
}

} // namespace d88common
