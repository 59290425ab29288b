#include "logging/logger.h"

#include <gtest/gtest.h>

TEST(Smoke, Writes) {
  logging::Infof("hello {}", 1);
  logging::Config cfg;
  logging::InitLogger(cfg);
  auto ctx = logging::NewTDMContext(common::Context(), "T", "D", "M");
  logging::WithContext(ctx).WithField("n", 3, "f", 1.5, "b", true).Infof("x {}", "y");
  logging::Default().Infoln("a", "b", 3);
  logging::Debugf("not shown");
}
