#pragma once
// The application and signing team every test release is made for.

#include <string>

namespace lw::test {

inline const std::string appIdentifier = "com.lumenweaver.desktop";
inline const std::string teamIdentifier = "TEAMID1234";

}  // namespace lw::test
