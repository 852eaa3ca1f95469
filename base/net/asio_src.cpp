// Asio's and Beast's own compiled code, built once here instead of inline in
// every source that uses them: the sources that include Asio or Beast get
// BOOST_ASIO_SEPARATE_COMPILATION and BOOST_BEAST_SEPARATE_COMPILATION from
// the zenu_asio target and take these definitions at link time.
#include <boost/asio/impl/src.hpp>
#include <boost/beast/src.hpp>
