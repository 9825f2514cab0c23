/*
 * Leaves the escaping to Boost.URL; "a/b c" becomes "a%2Fb%20c".
 */
#include "tarn-engine/src/util/percent.hpp"

#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

namespace tarn_engine::util {

std::string percent_encode(std::string_view text) {
  return boost::urls::encode(text, boost::urls::unreserved_chars);
}

}  // namespace tarn_engine::util
