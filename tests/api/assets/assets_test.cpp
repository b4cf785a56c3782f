#include "api/assets.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "api/endpoint_node.h"

namespace {

namespace fs = std::filesystem;
using api_test::request;
namespace http = boost::beast::http;

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

class AssetsTest : public testing::Test {
 protected:
  api_test::TestNode node_{[](api::Router& r, const api::Parts&) { api::add_asset_routes(r); }};
};

// Each carried file is the published one, byte for byte, under its own type.
TEST_F(AssetsTest, CarriedFilesAreServedAsPublished) {
  const fs::path src(MV_SOURCE_DIR);
  struct Case {
    std::string route, type;
    fs::path file;
    size_t size;  // 0: not fixed
  };
  const std::vector<Case> cases = {
      {"/nacl.min.js", "application/javascript", src / "node_modules/tweetnacl/nacl.min.js", 18456},
      {"/ethers.umd.min.js", "application/javascript",
       src / "node_modules/ethers/dist/ethers.umd.min.js", 505826},
      {"/favicon.svg", "image/svg+xml", src / "static/favicon.svg", 0},
      {"/wallet", "text/html; charset=utf-8", src / "static/wallet.html", 0},
      {"/explorer", "text/html; charset=utf-8", src / "static/explorer.html", 0},
      {"/contracts", "text/html; charset=utf-8", src / "static/contracts.html", 0},
      {"/light-client", "text/html; charset=utf-8", src / "static/light-client.html", 0},
      {"/run-a-node", "text/html; charset=utf-8", src / "static/run-a-node.html", 0},
      {"/run-node.sh", "text/x-shellscript; charset=utf-8", src / "static/run-node.sh", 0},
  };
  for (const Case& c : cases) {
    auto reply = node_.send(request(http::verb::get, c.route));
    ASSERT_TRUE(reply) << c.route;
    EXPECT_EQ(reply->status, 200u) << c.route;
    EXPECT_EQ(reply->headers[http::field::content_type], c.type) << c.route;
    EXPECT_EQ(reply->body, read_file(c.file)) << c.route;
    if (c.size != 0) {
      EXPECT_EQ(reply->body.size(), c.size) << c.route;
    }
  }
  EXPECT_NE(api::ethers_js().find("6.13.4"), std::string_view::npos);
  EXPECT_TRUE(api::favicon_svg().starts_with("<svg"));
}

TEST_F(AssetsTest, NodeScriptIsAnAttachmentNamedRunNodeSh) {
  auto reply = node_.send(request(http::verb::get, "/run-node.sh"));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->headers[http::field::content_disposition],
            "attachment; filename=\"run-node.sh\"");
  EXPECT_TRUE(reply->body.starts_with("#!"));
}

TEST_F(AssetsTest, HeadOfALibraryHasItsTypeAndNoBody) {
  auto reply = node_.send(request(http::verb::head, "/ethers.umd.min.js"));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200u);
  EXPECT_EQ(reply->headers[http::field::content_type], "application/javascript");
  EXPECT_EQ(reply->body, "");
}

TEST_F(AssetsTest, OwnExecutableIsTheRunningProgramUnderTheNodeName) {
  auto reply = node_.send(request(http::verb::get, "/download/mirovane-chain-linux-x86_64"));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200u);
  EXPECT_EQ(reply->headers[http::field::content_type], "application/octet-stream");
  EXPECT_EQ(reply->headers[http::field::content_disposition],
            "attachment; filename=\"mirovane-chain\"");
  EXPECT_EQ(reply->body, read_file(fs::read_symlink("/proc/self/exe")));
}

TEST_F(AssetsTest, InstallersAreReadFromTheDownloadsDirectory) {
  struct Case {
    std::string route, file;
  };
  for (const Case& c : {Case{"/download/VEXO-Node.pkg", "VEXO-Node.pkg"},
                        Case{"/download/VEXO-Node-Installer.exe", "VEXO-Node-Installer.exe"}}) {
    const fs::path path = fs::path(api::downloads_dir()) / c.file;
    auto reply = node_.send(request(http::verb::get, c.route));
    ASSERT_TRUE(reply) << c.route;
    if (fs::exists(path)) {
      EXPECT_EQ(reply->status, 200u);
      EXPECT_EQ(reply->headers[http::field::content_disposition],
                "attachment; filename=\"" + c.file + "\"");
      EXPECT_EQ(reply->body, read_file(path));
    } else {
      EXPECT_EQ(reply->status, 500u) << c.route;
      EXPECT_EQ(reply->headers[http::field::content_type], "text/plain; charset=utf-8");
      EXPECT_EQ(reply->body, "could not read installer: No such file or directory");
    }
  }
}

}  // namespace
