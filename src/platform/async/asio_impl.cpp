// Asio's own functions, compiled once here when the build asks for them out of line.
#ifdef BOOST_ASIO_SEPARATE_COMPILATION
#include <boost/asio/impl/src.hpp>
#endif
