/*
 * Checks the text readers on inline samples. Each "processor" block becomes a record, and the
 * distinct ("physical id", "core id") pairs give the core count. A dpkg stanza becomes a program
 * entry only when its status ends in "installed".
 */
#include "platform/linux/inventory_parse.h"

#include <gtest/gtest.h>

namespace tavrune::platform::proc {
namespace {

TEST(ParseCpuInfoTest, RecordsAndDistinctCores) {
  const char* text =
      "processor\t: 0\nvendor_id\t: GenuineIntel\nmodel\t\t: 85\n"
      "model name\t: Intel(R) Xeon(R) Gold 6248 CPU @ 2.50GHz\nphysical id\t: 0\ncore id\t\t: 0\n\n"
      "processor\t: 1\nmodel\t\t: 85\nmodel name\t: Intel(R) Xeon(R) Gold 6248 CPU @ 2.50GHz\n"
      "physical id\t: 0\ncore id\t\t: 0\n\n"
      "processor\t: 2\nmodel\t\t: 85\nmodel name\t: Intel(R) Xeon(R) Gold 6248 CPU @ 2.50GHz\n"
      "physical id\t: 1\ncore id\t\t: 0\n\n";
  CpuInfo info = ParseCpuInfo(text);
  ASSERT_EQ(info.records.size(), 3u);
  EXPECT_EQ(info.records[0].model_name, "Intel(R) Xeon(R) Gold 6248 CPU @ 2.50GHz");
  EXPECT_EQ(info.records[0].model, "85");
  // Processors 0 and 1 share the pair (0, 0) and processor 2 has (1, 0), so three records give two
  // cores.
  EXPECT_EQ(info.cores, 2);
}

// A block without "model name" leaves it empty, and no id lines at all leave cores at 0. The
// trailing block holding only "processor" still counts as a record.
TEST(ParseCpuInfoTest, ArmWithoutModelNamesOrCores) {
  const char* text = "processor\t: 0\nBogoMIPS\t: 48.00\nCPU part\t: 0xd0c\n\nprocessor\t: 1\n";
  CpuInfo info = ParseCpuInfo(text);
  EXPECT_EQ(info.records.size(), 2u);
  EXPECT_EQ(info.records[0].model_name, "");
  EXPECT_EQ(info.cores, 0);
}

// The indented Description lines, including " Continued: not a field", must not be read as fields.
// The "deinstall ... config-files" stanza must be dropped.
TEST(ParseDpkgStatusTest, InstalledPackagesOnly) {
  const char* text =
      "Package: bash\nStatus: install ok installed\nPriority: required\nArchitecture: amd64\n"
      "Maintainer: Matthias Klose <doko@debian.org>\nVersion: 5.2.15-2+b2\n"
      "Description: GNU Bourne Again SHell\n Bash is an sh-compatible command language.\n"
      " .\n Continued: not a field\n\n"
      "Package: oldpkg\nStatus: deinstall ok config-files\nVersion: 1.0\n\n"
      "Package: tzdata\nStatus: install ok installed\nArchitecture: all\nVersion: "
      "2024a-0+deb12u1\n";
  std::vector<ProgramEntry> got = ParseDpkgStatus(text);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].display_name, "bash");
  EXPECT_EQ(got[0].display_version, "5.2.15-2+b2");
  EXPECT_EQ(got[0].publisher, "Matthias Klose <doko@debian.org>");
  EXPECT_EQ(got[0].architecture, "amd64");
  EXPECT_EQ(got[0].source, "dpkg");
  // The stanza has no date field, so the entry keeps an empty install date.
  EXPECT_EQ(got[0].install_date, "");
  EXPECT_EQ(got[1].display_name, "tzdata");
  // tzdata has no Maintainer line, so its publisher stays empty.
  EXPECT_EQ(got[1].publisher, "");
  EXPECT_EQ(got[1].architecture, "all");
}

}  // namespace
}  // namespace tavrune::platform::proc
