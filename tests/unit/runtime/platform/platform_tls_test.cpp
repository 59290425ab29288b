// Reading the platform link's TLS settings at start, in every build.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "grpc_tls.h"

#if JT808_PLATFORM_TLS
#include <unistd.h>
#endif

namespace runtime {
namespace {

// Success with a null pointer means that TLS is off; a caller has to tell this apart from an
// error, which is why both are checked.
TEST(PlatformTlsTest, OffNeedsNothing) {
  common::TLSConfig cfg;
  cfg.CAFile = "/nonexistent/ca.pem";  // not read while TLS is off
  auto tls = LoadPlatformTls(cfg);
  ASSERT_TRUE(tls) << tls.error().text();
  EXPECT_EQ(*tls, nullptr);
}

#if JT808_PLATFORM_TLS

TEST(PlatformTlsTest, AFileThatCannotServeIsNamedButNotShown) {
  // The process id keeps test processes that run at the same time out of each other's files.
  const auto dir = std::filesystem::temp_directory_path() / ("jt808-tls-unit-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string garbage = (dir / "garbage.pem").string();
  // PEM framing around something that is no certificate: its text must not show.
  std::ofstream(garbage) << "-----BEGIN CERTIFICATE-----\nc2VjcmV0LXRoYXQtbXVzdC1ub3Qtc2hvdw==\n"
                            "-----END CERTIFICATE-----\n";
  // This file is never created, so the expected message ends with the system's text for a missing
  // file.
  const std::string missing = (dir / "missing.pem").string();
  struct Case {
    const char* name;
    common::TLSConfig cfg;
    std::string want;
  };
  common::TLSConfig missing_ca, garbage_ca, garbage_cert;
  missing_ca.Enable = garbage_ca.Enable = garbage_cert.Enable = true;
  missing_ca.CAFile = missing;
  garbage_ca.CAFile = garbage;
  // Certificate and key are both set, to the same file, and the error must name the certificate
  // setting.
  garbage_cert.CertFile = garbage_cert.KeyFile = garbage;
  const Case cases[] = {
      {"missing CA", missing_ca,
       "driverGrpc.tls.caFile: cannot read " + missing + ": No such file or directory"},
      {"garbage CA", garbage_ca, "driverGrpc.tls.caFile: no PEM certificate in " + garbage},
      {"garbage certificate", garbage_cert, "driverGrpc.tls.certFile: no PEM certificate in " + garbage},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto tls = LoadPlatformTls(c.cfg);
    ASSERT_FALSE(tls);
    EXPECT_EQ(tls.error().text(), c.want);
    // The searched text is the start of the PEM body written above. If that body changes, this
    // must change with it, or the check would pass whatever the message contains.
    EXPECT_EQ(tls.error().text().find("c2VjcmV0"), std::string::npos);
  }
  std::filesystem::remove_all(dir);
}

#else

// Asking for TLS must fail in a build that lacks it, so that the link is not silently set up
// without encryption. No file is configured, so Enable alone causes the refusal.
TEST(PlatformTlsTest, EnabledIsRefusedWithoutTls) {
  common::TLSConfig cfg;
  cfg.Enable = true;
  auto tls = LoadPlatformTls(cfg);
  ASSERT_FALSE(tls);
  EXPECT_EQ(tls.error().text(), "driverGrpc.tls.enable: TLS is not available in this build");
}

#endif

}  // namespace
}  // namespace runtime
