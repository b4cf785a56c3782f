#include "api/assets.h"

#include <filesystem>

#include "platform/file/file.h"

// The carried files are assembled into the program as they stand on the build machine.
#define MV_ASSET(name, path)                                                      \
  asm(".section .rodata\n.balign 16\n.global mv_asset_" #name "\nmv_asset_" #name \
      ":\n.incbin \"" path "\"\n.global mv_asset_" #name "_end\nmv_asset_" #name  \
      "_end:\n"                                                                   \
      ".previous\n");                                                             \
  extern "C" const char mv_asset_##name[];                                        \
  extern "C" const char mv_asset_##name##_end[];

MV_ASSET(nacl, MV_ASSET_NACL)
MV_ASSET(ethers, MV_ASSET_ETHERS)
MV_ASSET(favicon, MV_ASSET_FAVICON)

namespace api {

namespace asio = boost::asio;
using State = std::shared_ptr<network::SharedState>;

std::string_view nacl_js() { return {mv_asset_nacl, mv_asset_nacl_end}; }
std::string_view ethers_js() { return {mv_asset_ethers, mv_asset_ethers_end}; }
std::string_view favicon_svg() { return {mv_asset_favicon, mv_asset_favicon_end}; }
std::string_view downloads_dir() { return MV_DOWNLOADS_DIR; }

namespace {

Response carried(std::string_view type, std::string_view bytes) {
  return {http::status::ok, {{"Content-Type", std::string(type)}}, std::string(bytes)};
}

Response download(const std::filesystem::path& path, std::string_view filename,
                  std::string_view failure) {
  auto bytes = file::read_all(path.string());
  if (!bytes)
    return text_response(http::status::internal_server_error, std::string(failure) + bytes.error());
  return {http::status::ok,
          {{"Content-Type", "application/octet-stream"},
           {"Content-Disposition", "attachment; filename=\"" + std::string(filename) + "\""}},
          std::move(*bytes)};
}

Response own_binary() {
  std::error_code ec;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec)
    return text_response(http::status::internal_server_error,
                         "could not read own binary: " + ec.message());
  return download(self, "mirovane-chain", "could not read own binary: ");
}

}  // namespace

asio::awaitable<Response> get_nacl_js(State, Request) {
  co_return carried("application/javascript", nacl_js());
}
asio::awaitable<Response> get_ethers_js(State, Request) {
  co_return carried("application/javascript", ethers_js());
}
asio::awaitable<Response> get_favicon(State, Request) {
  co_return carried("image/svg+xml", favicon_svg());
}
asio::awaitable<Response> get_download(State, Request) { co_return own_binary(); }
asio::awaitable<Response> get_download_mac_pkg(State, Request) {
  co_return download(std::filesystem::path(downloads_dir()) / "VEXO-Node.pkg", "VEXO-Node.pkg",
                     "could not read installer: ");
}
asio::awaitable<Response> get_download_windows_exe(State, Request) {
  co_return download(std::filesystem::path(downloads_dir()) / "VEXO-Node-Installer.exe",
                     "VEXO-Node-Installer.exe", "could not read installer: ");
}

void add_asset_routes(Router& router) {
  router.get("/nacl.min.js", get_nacl_js)
      .get("/ethers.umd.min.js", get_ethers_js)
      .get("/favicon.svg", get_favicon)
      .get("/download/mirovane-chain-linux-x86_64", get_download)
      .get("/download/VEXO-Node.pkg", get_download_mac_pkg)
      .get("/download/VEXO-Node-Installer.exe", get_download_windows_exe);
}

}  // namespace api
