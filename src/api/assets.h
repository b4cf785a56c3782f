// What the node serves besides its API: the browser libraries and icon it carries, and the
// downloads it reads from disk on every request.
#pragma once

#include <string_view>

#include "api/router.h"

namespace api {

boost::asio::awaitable<Response> get_nacl_js(Request);
boost::asio::awaitable<Response> get_ethers_js(Request);
boost::asio::awaitable<Response> get_favicon(Request);
boost::asio::awaitable<Response> get_download(Request);
boost::asio::awaitable<Response> get_download_mac_pkg(Request);
boost::asio::awaitable<Response> get_download_windows_exe(Request);

// The routes above.
void add_asset_routes(Router& router);

// Where the installers are read from: a build setting.
std::string_view downloads_dir();

// The carried bytes, for tests.
std::string_view nacl_js();
std::string_view ethers_js();
std::string_view favicon_svg();

}  // namespace api
