// Where a container's root lies on the host, from the kernel's device and
// path of the root within its file system, and a mountinfo file's lines.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TestUtil.h"
#include "UseContainers.h"
#include "UseMountInfo.h"

namespace {

TEST(MountInfo, LinesAreReadWithTheirEscapesUndone) {
  testutil::TempDir tmp;
  testutil::writeFile(
      tmp.file("mountinfo"),
      "32 2 254:0 / / rw,relatime - ext4 /dev/vda rw\n"
      "90 32 0:61 / /var/lib/containers/storage/overlay/abc/merged rw - overlay overlay rw\n"
      "91 32 254:0 /srv/with\\040space /mnt/a\\134b rw - ext4 /dev/vda rw\n"
      "garbage\n");
  std::vector<CUseMount> mounts;
  ASSERT_TRUE(ReadMountInfo(tmp.file("mountinfo"), mounts));
  ASSERT_EQ(mounts.size(), 3u);
  EXPECT_EQ(mounts[0].m_nId, 32u);
  EXPECT_EQ(mounts[0].m_nDev, 254u << 20);
  EXPECT_EQ(mounts[1].m_nDev, 61u);
  EXPECT_EQ(mounts[1].m_strPoint, "/var/lib/containers/storage/overlay/abc/merged");
  EXPECT_EQ(mounts[2].m_strRoot, "/srv/with space");
  EXPECT_EQ(mounts[2].m_strPoint, "/mnt/a\\b");
  EXPECT_FALSE(ReadMountInfo(tmp.file("missing"), mounts));
}

TEST(ContainerPlaces, TheRootIsFoundUnderEachMountOfItsDeviceThatHoldsIt) {
  unsigned const disk = 254u << 20, overlay = 61, other = 62;
  std::vector<CUseMount> mounts = {
      {32, disk, "/", "/"},
      {90, overlay, "/", "/var/lib/containers/storage/overlay/abc/merged"},
      {91, disk, "/srv", "/mnt/srv"},
      {92, disk, "/srv/jail/etc", "/elsewhere"},
  };
  struct Case {
    unsigned dev;
    std::string root;
    std::vector<std::string> places;
  } const cases[] = {
      // rootful podman: the overlay's own root, where it is mounted
      {overlay, "/", {"/var/lib/containers/storage/overlay/abc/merged"}},
      // a chroot or nspawn directory: under "/" and under a bind mount of
      // a directory above it, not under one of a directory inside it
      {disk, "/srv/jail", {"/srv/jail", "/mnt/srv/jail"}},
      {disk, "/srv", {"/srv", "/mnt/srv"}},
      // a name that only begins like a mount's root
      {disk, "/srvx", {"/srvx"}},
      // a device no mount of ours has: rootless storage gone, nspawn's own
      {other, "/", {}},
  };
  for (Case const& c : cases) {
    EXPECT_EQ(CUseContainers::Places(mounts, c.dev, c.root), c.places) << c.root;
  }
}

}  // namespace
