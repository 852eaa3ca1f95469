// A test that cannot run on the platform it was built for says so with this
// marker. CI (scripts/test under ZENU_STRICT=1) allows a skip only with it,
// lists those skips with their reasons, and fails on any other.
#pragma once

#include <gtest/gtest.h>

#define ZENU_SKIP_ON_THIS_PLATFORM() GTEST_SKIP() << "cannot run on this platform: "
