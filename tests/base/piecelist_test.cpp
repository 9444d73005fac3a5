#include "base/piecelist.h"

#include <gtest/gtest.h>
