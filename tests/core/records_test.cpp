#include <gtest/gtest.h>
#include "records.h"
