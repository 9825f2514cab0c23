/*
 * Names an event's kind by its variant index.
 */
#include "domain/api/events.hpp"

namespace tarn_domain::api {

std::string_view Event::type() const { return json::union_decl<Kinds>.variants[index()]; }

}  // namespace tarn_domain::api
