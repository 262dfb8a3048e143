// A strict little JSON parser, so the tests can check that d88info's output is valid JSON and
// read its fields.
#ifndef D88_TESTS_SUPPORT_JSON_H
#define D88_TESTS_SUPPORT_JSON_H

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace testsupport {

struct Json {
    enum Type { Null, Bool, Number, String, Array, Object } type = Null;
    bool boolean = false;
    double number = 0;
    std::string string;
    std::vector<Json> array;
    std::map<std::string, Json> object;

    // The member `key` of an object; a null value when there is none.
    const Json& operator[](const std::string& key) const;
    const Json& operator[](size_t index) const;
    size_t size() const { return type == Array ? array.size() : object.size(); }
};

// Parses one JSON document (RFC 8259) with nothing but white space around it; strings must be
// valid UTF-8. It takes only what d88info writes: numbers without exponents, and \u escapes below
// U+0080 (so it refuses some valid JSON, never accepts invalid JSON). Returns false, with the
// offset of the fault in `error`, when `text` is not taken.
bool parseJson(const std::string& text, Json& value, std::string& error);

// The same as an assertion: ASSERT_TRUE(parsed(text, value)) shows the fault and the text.
testing::AssertionResult parsed(const std::string& text, Json& value);

} // namespace testsupport

#endif
