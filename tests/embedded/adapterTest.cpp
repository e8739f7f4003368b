#include <gtest/gtest.h>
TEST(Adapter, Placeholder) {}
