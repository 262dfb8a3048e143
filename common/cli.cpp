#include "common/cli.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace d88common {

namespace {

int finish(const char* command)
{
    if (std::fflush(stdout) == 0 && !std::ferror(stdout))
        return 0;
    std::fprintf(stderr, "%s: standard output: %s\n", command, std::strerror(errno ? errno : EIO));
    return 1;
}

} // namespace

bool parseNumber(const char* text, long long max, long long& value)
{
    if (!text || !*text || *text == '-' || *text == '+' || *text == ' ')
        return false;
    const bool hex = text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const char* digits = hex ? text + 2 : text;
    char* end = nullptr;
    errno = 0;
    const unsigned long long v = std::strtoull(digits, &end, hex ? 16 : 10);
    if (errno || end == digits || *end || v > static_cast<unsigned long long>(max))
        return false;
    value = static_cast<long long>(v);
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

} // namespace d88common
