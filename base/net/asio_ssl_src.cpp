// Asio's TLS layer compiled once, apart from asio_src.cpp so that only the
// users of TLS link libssl.
#include <boost/asio/ssl/impl/src.hpp>
