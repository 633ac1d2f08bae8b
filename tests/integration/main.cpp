// The integration tests run with the real toolkit: it is started once, as the program does.
#include <gtest/gtest.h>

#include "platform/Application.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  platform::Application->Initialize();
  return RUN_ALL_TESTS();
}
