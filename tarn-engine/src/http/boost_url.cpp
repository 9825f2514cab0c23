// Boost.URL's compiled part, built here once instead of linking a separate
// library (this system has no libboost_url).
#include <boost/url/src.hpp>
