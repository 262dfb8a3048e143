// The name of an image as the header stores it: Shift-JIS, as the machines that wrote D88 files
// wrote it.
#include <iconv.h>
#include <langinfo.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "d88/format.h"
#include "pack/command.h"

namespace d88pack {

bool encodeName(const char* text, std::string& field, std::string& reason)
{
    bool ascii = true;
    for (const char* p = text; *p; ++p)
        ascii = ascii && static_cast<unsigned char>(*p) < 0x80;
    // The C locale says ASCII, where a name beyond it is most likely typed in UTF-8.
    const char* codeset = nl_langinfo(CODESET);
    if (!ascii &&
        (std::strcmp(codeset, "ANSI_X3.4-1968") == 0 || std::strcmp(codeset, "ASCII") == 0))
        codeset = "UTF-8";
    iconv_t cd = iconv_open("CP932", codeset);
    if (cd == iconv_t(-1)) {
        reason = std::string("cannot be written in Shift-JIS from ") + codeset;
        return false;
    }
    std::string in = text;
    // Room for more than fits, so that a name too long is told by its length.
    char out[4 * d88::nameSize + 8];
    char* inAt = in.data();
    size_t inLeft = in.size();
    char* outAt = out;
    size_t outLeft = sizeof out;
    const size_t done = iconv(cd, &inAt, &inLeft, &outAt, &outLeft);
    const int fault = errno;
    iconv_close(cd);
    if (done == size_t(-1) && fault != E2BIG) {
        reason = "cannot be written in Shift-JIS";
        return false;
    }
    const size_t length = size_t(outAt - out);
    if (done == size_t(-1) || length > size_t(d88::nameSize)) {
        reason = (done == size_t(-1) ? "is more than " + std::to_string(sizeof out)
                                     : "is " + std::to_string(length)) +
                 " bytes in Shift-JIS; a name holds " + std::to_string(d88::nameSize);
        return false;
    }
    field.assign(out, length);
    return true;
}

} // namespace d88pack
