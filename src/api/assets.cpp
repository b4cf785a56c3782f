/*
 * Serves two kinds of content: files assembled into the program's read-only data, and downloads
 * streamed from open file descriptors. Built-in pages, scripts and the icon are returned as views
 * of their bytes, with no copy and no disk access. The installers are opened fresh from the
 * downloads directory on each request. The program's own executable is opened once, when the
 * routes are added, and that descriptor is kept for the life of the process. Each response carries
 * either a fixed body or a file source made of a descriptor, a size and an owner that keeps the
 * descriptor open.
 */
#include "api/assets.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <expected>
#include <filesystem>
#include <string>

// The carried files are assembled into the program as they stand on the build machine.
#define MV_ASSET(name, path)                                                      \
  asm(".section .rodata\n.balign 16\n.global mv_asset_" #name "\nmv_asset_" #name \
      ":\n.incbin \"" path "\"\n.global mv_asset_" #name "_end\nmv_asset_" #name  \
      "_end:\n"                                                                   \
      ".previous\n");                                                             \
  extern "C" const char mv_asset_##name[];                                        \
  extern "C" const char mv_asset_##name##_end[];

// Each line embeds the file named by the second argument into .rodata at assembly time, between a
// start symbol and an end symbol. The file's size is the end symbol minus the start.
MV_ASSET(nacl, MV_ASSET_NACL)
MV_ASSET(ethers, MV_ASSET_ETHERS)
MV_ASSET(favicon, MV_ASSET_FAVICON)
MV_ASSET(wallet, MV_ASSET_WALLET)
MV_ASSET(explorer, MV_ASSET_EXPLORER)
MV_ASSET(contracts, MV_ASSET_CONTRACTS)
MV_ASSET(light_client, MV_ASSET_LIGHT_CLIENT)
MV_ASSET(run_a_node, MV_ASSET_RUN_A_NODE)
MV_ASSET(run_node_sh, MV_ASSET_RUN_NODE_SH)

namespace api {

namespace asio = boost::asio;

// The end symbol sits right after the included bytes, so the view holds exactly the file's
// contents, with no terminator added.
std::string_view nacl_js() { return {mv_asset_nacl, mv_asset_nacl_end}; }
std::string_view ethers_js() { return {mv_asset_ethers, mv_asset_ethers_end}; }
std::string_view favicon_svg() { return {mv_asset_favicon, mv_asset_favicon_end}; }
std::string_view wallet_html() { return {mv_asset_wallet, mv_asset_wallet_end}; }
std::string_view explorer_html() { return {mv_asset_explorer, mv_asset_explorer_end}; }
std::string_view contracts_html() { return {mv_asset_contracts, mv_asset_contracts_end}; }
std::string_view light_client_html() { return {mv_asset_light_client, mv_asset_light_client_end}; }
std::string_view run_a_node_html() { return {mv_asset_run_a_node, mv_asset_run_a_node_end}; }
std::string_view run_node_sh() { return {mv_asset_run_node_sh, mv_asset_run_node_sh_end}; }
std::string_view downloads_dir() { return MV_DOWNLOADS_DIR; }

namespace {

// The bytes belong to the program image and last as long as the process, so the response can point
// at them instead of copying them.
Response carried(std::string_view type, std::string_view bytes) {
  Response r(http::status::ok, {{"Content-Type", std::string(type)}});
  r.fixed_body = bytes;
  return r;
}

// Must be called directly after the failing system call, before anything else can overwrite errno.
std::string system_error() { return std::strerror(errno); }

// The length of the regular file open as `fd`; the system's error text otherwise.
[[nodiscard]] std::expected<uint64_t, std::string> regular_size(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(system_error());
  // Opening a directory read-only succeeds, so a directory path is only caught here, by fstat.
  if (S_ISDIR(st.st_mode)) return std::unexpected(std::strerror(EISDIR));
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::string("not a regular file"));
  return static_cast<uint64_t>(st.st_size);
}

Response attachment(FileSource source, std::string_view filename) {
  Response r(http::status::ok,
             {{"Content-Type", "application/octet-stream"},
              {"Content-Disposition", "attachment; filename=\"" + std::string(filename) + "\""}});
  r.file = std::move(source);
  return r;
}

// Closes its descriptor when the last holder lets go. Shared through the response's file source,
// it keeps the descriptor open until the body has been sent.
struct OpenFile {
  int fd = -1;
  ~OpenFile() {
    if (fd >= 0) ::close(fd);
  }
};

// Opened on every request, so that a replaced installer is served from the next one on.
Response download(const std::filesystem::path& path, std::string_view filename,
                  std::string_view failure) {
  // On any failure below, `file` is destroyed on return and the descriptor opened here is closed.
  auto file = std::make_shared<OpenFile>();
  file->fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  auto size = file->fd < 0 ? std::expected<uint64_t, std::string>(std::unexpected(system_error()))
                           : regular_size(file->fd);
  if (!size)
    return text_response(http::status::internal_server_error, std::string(failure) + size.error());
  // The descriptor is copied out before `file` is moved into the same braced list.
  const int fd = file->fd;
  return attachment({fd, *size, std::move(file)}, filename);
}

// The executable is opened once, when the routes are made, and the descriptor kept: an upgrade
// that renames a new file over it or deletes it leaves the running bytes reachable.
struct OwnExecutable {
  int fd = -1;
  std::string error;
};

const OwnExecutable& own_executable() {
  // A function-local static, so it is initialised once even if several threads call this. An open
  // failure is stored as text, so every later download reports that same error. The descriptor is
  // never closed.
  static const OwnExecutable self = [] {
    OwnExecutable e;
    e.fd = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
    if (e.fd < 0) e.error = system_error();
    return e;
  }();
  return self;
}

Response own_binary() {
  const OwnExecutable& self = own_executable();
  // The size is read again on each request through the kept descriptor.
  auto size = self.fd < 0 ? std::expected<uint64_t, std::string>(std::unexpected(self.error))
                          : regular_size(self.fd);
  if (!size)
    return text_response(http::status::internal_server_error,
                         "could not read own binary: " + size.error());
  // No owner is passed, because the static keeps this descriptor open for the whole process.
  return attachment({self.fd, *size, nullptr}, "mirovane-chain");
}

}  // namespace

constexpr std::string_view html = "text/html; charset=utf-8";

asio::awaitable<Response> get_wallet(Request) { co_return carried(html, wallet_html()); }
asio::awaitable<Response> get_explorer(Request) { co_return carried(html, explorer_html()); }
asio::awaitable<Response> get_contracts(Request) { co_return carried(html, contracts_html()); }
asio::awaitable<Response> get_light_client(Request) {
  co_return carried(html, light_client_html());
}
asio::awaitable<Response> get_run_a_node(Request) { co_return carried(html, run_a_node_html()); }
asio::awaitable<Response> get_run_node_sh(Request) {
  // Sent as an attachment, so a browser saves the script rather than showing it.
  Response r = carried("text/x-shellscript; charset=utf-8", run_node_sh());
  r.headers.emplace_back("Content-Disposition", "attachment; filename=\"run-node.sh\"");
  co_return r;
}
asio::awaitable<Response> get_nacl_js(Request) {
  co_return carried("application/javascript", nacl_js());
}
asio::awaitable<Response> get_ethers_js(Request) {
  co_return carried("application/javascript", ethers_js());
}
asio::awaitable<Response> get_favicon(Request) {
  co_return carried("image/svg+xml", favicon_svg());
}
asio::awaitable<Response> get_download(Request) { co_return own_binary(); }
asio::awaitable<Response> get_download_mac_pkg(Request) {
  co_return download(std::filesystem::path(downloads_dir()) / "VEXO-Node.pkg", "VEXO-Node.pkg",
                     "could not read installer: ");
}
asio::awaitable<Response> get_download_windows_exe(Request) {
  co_return download(std::filesystem::path(downloads_dir()) / "VEXO-Node-Installer.exe",
                     "VEXO-Node-Installer.exe", "could not read installer: ");
}

void add_asset_routes(Router& router) {
  // Opens the executable now, at setup, so a file that later replaces or removes it does not
  // change what the first download sends.
  own_executable();
  router.get("/favicon.svg", get_favicon)
      .get("/wallet", get_wallet)
      .get("/nacl.min.js", get_nacl_js)
      .get("/contracts", get_contracts)
      .get("/light-client", get_light_client)
      .get("/run-a-node", get_run_a_node)
      .get("/run-node.sh", get_run_node_sh)
      .get("/download/VEXO-Node.pkg", get_download_mac_pkg)
      .get("/download/VEXO-Node-Installer.exe", get_download_windows_exe)
      .get("/download/mirovane-chain-linux-x86_64", get_download)
      .get("/explorer", get_explorer)
      .get("/ethers.umd.min.js", get_ethers_js);
}

}  // namespace api
