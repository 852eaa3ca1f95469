// The owner of the precompiled GoogleTest header that every test reuses
// (ZENU_PCH); gtest_main brings its main.
#include <gtest/gtest.h>
