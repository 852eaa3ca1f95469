#include <gtest/gtest.h>
#include "agent/scale/scale.h"
