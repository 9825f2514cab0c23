// serve<...>: the one adapter between a row of the method table and a
// subsystem's operation, with the shapes of what it reads and answers. It reads the body as the request
// record (the method's name in a refusal), calls the operation on the subsystem the accessor gives (an Engine
// member, or a function of the Engine for a part of a subsystem), and writes the answer record.
//
//   serve<&Engine::workspaces, &workspace::Registry::open_workspace, WorkspaceOpenRequest>
//   serve<&Engine::workspaces, &workspace::Registry::list_workspaces, NoParams, WorkspaceListResponse>
//
// The operation receives the record whole when it takes it, otherwise the
// record's members in their declared order. A repeat-safe command taking the
// record and then a `nlohmann::json` receives the body as received (the
// command ledger's digest is taken over it). A trailing CancellationToken
// receives the request's token. With `Answer` given, the operation's value
// becomes that record's one member; an operation returning nothing answers {}.
// A row served by a hand-made operation names its records with
// described<&op, Request, Answer>.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <nlohmann/json.hpp>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "domain/json/shape.hpp"
#include "tarn-desktop-core/src/dispatcher.hpp"
#include "tarn-desktop-core/src/params.hpp"
#include "tarn-engine/src/engine.hpp"

namespace tarn_desktop_core {

// The Request of a method that takes no parameters: null or {} only.
struct NoParams {};

namespace adapter_detail {

template <auto Op, class S, class... A>
constexpr bool takes = std::is_invocable_v<decltype(Op), S&, A...>;

template <auto Op, class S, class Request>
constexpr bool takes_body = !std::is_same_v<Request, NoParams> && takes<Op, S, Request&&, nlohmann::json&&>;

// Calls Op with the record, whole or spread into its members, and the token
// when the operation takes one.
template <auto Op, class S, class Request>
auto call(S& subsystem, Request& request, nlohmann::json& body, const CancellationToken& token) {
  if constexpr (takes_body<Op, S, Request>) {
    return (subsystem.*Op)(std::move(request), std::move(body));
  } else if constexpr (std::is_same_v<Request, NoParams>) {
    if constexpr (takes<Op, S, const CancellationToken&>)
      return (subsystem.*Op)(token);
    else
      return (subsystem.*Op)();
  } else if constexpr (takes<Op, S, Request&&, const CancellationToken&>) {
    return (subsystem.*Op)(std::move(request), token);
  } else if constexpr (takes<Op, S, Request&&>) {
    return (subsystem.*Op)(std::move(request));
  } else {
    constexpr auto& fields = tarn_domain::json::record_decl<Request>.fields;
    return tarn_domain::json::apply_fields(
        [&](const auto&... f) {
          if constexpr (takes<Op, S, decltype(std::move(request.*(f.member)))..., const CancellationToken&>)
            return (subsystem.*Op)(std::move(request.*(f.member))..., token);
          else
            return (subsystem.*Op)(std::move(request.*(f.member))...);
        },
        fields);
  }
}

template <class Request>
constexpr ShapeFn params_shape() {
  if constexpr (std::is_same_v<Request, NoParams>) {
    return &tarn_domain::json::shape_of<tarn_domain::json::NothingShape>;
  } else {
    return &tarn_domain::json::shape_of<Request>;
  }
}

// The record an operation's value is written as; {} when it returns nothing.
template <auto Subsystem, auto Op, class Request, class Answer>
constexpr ShapeFn result_shape() {
  if constexpr (!std::is_void_v<Answer>) {
    return &tarn_domain::json::shape_of<Answer>;
  } else {
    using S = std::remove_reference_t<std::invoke_result_t<decltype(Subsystem), tarn_engine::Engine&>>;
    using Awaited =
        decltype(call<Op, S>(std::declval<S&>(), std::declval<Request&>(), std::declval<nlohmann::json&>(),
                             std::declval<const CancellationToken&>()));
    using Value = typename Awaited::value_type::value_type;
    if constexpr (std::is_void_v<Value>) {
      return &tarn_domain::json::shape_of<tarn_domain::json::EmptyShape>;
    } else {
      return &tarn_domain::json::shape_of<Value>;
    }
  }
}

}  // namespace adapter_detail

template <auto Subsystem, auto Op, class Request = NoParams, class Answer = void>
boost::asio::awaitable<Result<nlohmann::json>> serve_op(tarn_engine::Engine& engine, std::string_view method,
                                                        nlohmann::json params,
                                                        const CancellationToken& token) {
  auto& subsystem = std::invoke(Subsystem, engine);
  using S = std::remove_reference_t<decltype(subsystem)>;
  Request request{};
  nlohmann::json body;
  if constexpr (std::is_same_v<Request, NoParams>) {
    if (auto none = no_params(method, params); !none) {
      discard(std::move(params));
      co_return std::unexpected(std::move(none).error());
    }
  } else {
    auto parsing =
        parse_large<Request>(method, std::move(params), adapter_detail::takes_body<Op, S, Request>);
    auto parsed = co_await std::move(parsing);
    std::tie(request, body) = CO_TRY(std::move(parsed));
  }
  // Named before it is awaited (see util/result.hpp).
  auto op = adapter_detail::call<Op, S>(subsystem, request, body, token);
  auto value_r = co_await std::move(op);
  // The operation has ended: its answer is what it returned.
  co_await tarn_engine::runtime::operation_returned();
  if constexpr (std::is_void_v<typename decltype(value_r)::value_type>) {
    CO_TRY(std::move(value_r));
    co_return nlohmann::json::object();
  } else {
    auto value = CO_TRY(std::move(value_r));
    if constexpr (std::is_void_v<Answer>) {
      auto making = value_of(std::move(value));
      co_return co_await std::move(making);
    } else {
      auto making = value_of(Answer{std::move(value)});
      co_return co_await std::move(making);
    }
  }
}

template <auto Subsystem, auto Op, class Request = NoParams, class Answer = void>
inline constexpr Served serve{&serve_op<Subsystem, Op, Request, Answer>,
                              adapter_detail::params_shape<Request>(),
                              adapter_detail::result_shape<Subsystem, Op, Request, Answer>()};

template <Operation Op, class Request, class Answer>
inline constexpr Served described{Op, adapter_detail::params_shape<Request>(),
                                  &tarn_domain::json::shape_of<Answer>};

}  // namespace tarn_desktop_core
