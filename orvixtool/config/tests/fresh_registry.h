// A registry of its own for one test: a temporary XDG_CONFIG_HOME, and the program's one open
// registry file dropped when the test starts and when it ends, so that nothing read before or
// after comes from another test's file.
#pragma once

#include "orvixtool/config/registry.h"
#include "orvixtool/testsupport/test_env.h"

namespace devod::webtest {

struct FreshRegistry {
    FreshRegistry() { ReopenRegistry(); }   // after home has set XDG_CONFIG_HOME
    ~FreshRegistry() { ReopenRegistry(); }  // before home restores it
    FreshRegistry(const FreshRegistry&) = delete;
    FreshRegistry& operator=(const FreshRegistry&) = delete;

    ConfigHome home;
};

}  // namespace devod::webtest
