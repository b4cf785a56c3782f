// Unicode text operations on UTF-8, done by ICU so that no case table of our own is kept.
#pragma once

#include <string>
#include <string_view>

namespace unicode {

// The full Unicode lower-case mapping of UTF-8 text, independent of any locale ("ÉLAN" gives
// "élan"). Text that is not valid UTF-8 comes back lower-cased in ASCII only.
std::string to_lower(std::string_view utf8);

}  // namespace unicode
