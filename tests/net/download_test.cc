// The table of pinned downloads: every digest it holds is the one its
// release published for the file its address names, so a download can
// match it. A digest copied from another release than the row's version
// fails on every computer, and only there.
#include "net/download.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace morvelin {
namespace {

// Lines of the releases' published checksum lists, as published: the
// "SHA256 Checksums" of cloudflared 2024.2.0's release notes and the Tor
// Project's sha256sums-signed-build.txt of 15.0.24. One line of cloudflared
// 2024.11.1 is kept to show what a row of another release looks like.
struct Published {
  std::string_view version, file, sha256;
};
constexpr Published kPublished[] = {
    {"2024.2.0", "cloudflared-linux-amd64", "5500be1a1fc27f1671790b062ef215e5d3cfefc9be2d18aa3d64eed8a4fa7315"},
    {"2024.2.0", "cloudflared-linux-386", "5f0f972a4c36b92adfec1bfe23d945b287c9caf9435a614721781ac01645d116"},
    {"2024.2.0", "cloudflared-linux-arm", "8a2324cacb791e7b187da587116908cf908a0ae7025be148698070acd85b8247"},
    {"2024.11.1", "cloudflared-linux-amd64", "55d789465955ccfffcd61ba72807a2a4495002f7d9b7cc5eadcaa1f93c279d25"},
    {"15.0.24", "tor-expert-bundle-linux-x86_64-15.0.24.tar.gz",
     "8e012ec6815d7899cb64011582e2dade88e74119c6661068a2a3252de0ccd7f2"},
    {"15.0.24", "tor-expert-bundle-linux-i686-15.0.24.tar.gz",
     "7537fea3478d05b8af25d7f8199c031b281f7015c32bb4177bef71f8e5100d9b"},
};

const Published* publishedWith(std::string_view sha256) {
  for (const Published& p : kPublished) {
    if (p.sha256 == sha256) return &p;
  }
  return nullptr;
}

TEST(PinnedReleases, EachDigestIsTheOnePublishedForItsVersionAndAddress) {
  int pinned = 0;
  for (const PinnedRelease& row : pinnedReleases()) {
    SCOPED_TRACE(std::string(row.program) + " " + row.platform);
    const std::string_view url = row.url;
    EXPECT_NE(url.find(std::string("/") + row.version + "/"), std::string_view::npos) << url;
    if (std::string_view(row.sha256).empty()) continue;
    ++pinned;
    const Published* published = publishedWith(row.sha256);
    ASSERT_NE(published, nullptr) << "a digest no release list here publishes: " << row.sha256;
    EXPECT_EQ(published->version, row.version);
    EXPECT_TRUE(url.ends_with(std::string("/") + std::string(published->version) + "/" +
                              std::string(published->file)))
        << url;
  }
  // Both programs can be fetched on the common 64-bit PC.
  EXPECT_GE(pinned, 2);
  for (std::string_view program : {"cloudflared", "tor"}) {
    const PinnedRelease* row = pinnedRelease(program, "linux/amd64");
    ASSERT_NE(row, nullptr) << program;
    EXPECT_EQ(std::string_view(row->sha256).size(), 64u) << program;
  }
}

}  // namespace
}  // namespace morvelin
