#pragma once

#include <concepts>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "vellble/export.hpp"
#include "vellble/request/http_types.hpp"
#include "vellble/request/json_decoding.hpp"
#include "vellble/request/parameter_type.hpp"
#include "vellble/request/promise.hpp"
#include "vellble/request/request_debug.hpp"
#include "vellble/request/response.hpp"
#include "vellble/request/session.hpp"

namespace vellble {

namespace detail {

// The three parts of a finished request that a promise of the raw answer needs; throws
// the client's error, or NetError::unknown when the client reported none.
VELLBLE_EXPORT Response<HTTPBody> requireData(const DataResponse& res);
VELLBLE_EXPORT Response<std::monostate> requireResponse(const DataResponse& res);

}  // namespace detail

// Describes one server endpoint and gives it the ways to call it. An endpoint type
// derives from Entryable<Itself> and provides, as const member functions:
//
//   using ResponseType = ...;                  // what the body decodes to (ResponseDecodable)
//   std::string base() const;                  // the server's base URL
//   std::string path() const;                  // the endpoint's path
//   std::shared_ptr<Session> sessionManager() const;
//   HTTPMethod method() const;
//   HTTPHeaders headers() const;
//   Parameters parameters() const;
//
// and may replace url() (default: base() followed directly by path(), no separator
// added) and parameterType() (default: ParameterType::url).
//
// Every completion is delivered through the session's executor. The status code is not
// examined: any answer with a body is a success for these calls, and the caller decides;
// reqSucceeding() and requestSucceeding() are the calls for an endpoint whose answer
// counts only with a success status (2xx).
template <class Derived>
class Entryable {
  public:
    // Receives the raw record of a call that failed.
    using FailureHandler = std::function<void(const DataResponse&)>;
    template <class D = Derived>
    using SuccessHandler = std::function<void(const typename D::ResponseType&)>;

    std::string url() const { return self().base() + self().path(); }
    ParameterType parameterType() const { return ParameterType::url; }

    // Issues the request now; each call issues a new one.
    DataRequest dataRequest() const {
        const Derived& entry = self();
        return entry.sessionManager()->request(entry.url(), entry.method(), entry.parameters(),
                                               entry.parameterType().encoder(), entry.headers());
    }

    // The raw answer: fulfilled when body, sent request and answer are all present
    // (whatever the status, 304 with its empty body included), rejected otherwise with
    // the client's error or NetError::unknown. Issues the request at once.
    Promise<Response<HTTPBody>> promiseData() const { return settleWith(&detail::requireData); }

    // As promiseData, without the body.
    Promise<Response<std::monostate>> promiseVoid() const {
        return settleWith(&detail::requireResponse);
    }

    // The body decoded to ResponseType; a decoding failure rejects with its error.
    template <class D = Derived>
    Promise<Response<typename D::ResponseType>> promise() const {
        using T = typename D::ResponseType;
        return settleWith([](const DataResponse& res) {
            Response<HTTPBody> raw = detail::requireData(res);
            return Response<T>{decodeAsSingle<D>(raw.data), std::move(raw.request),
                               std::move(raw.response)};
        });
    }

    // Callback style. Without an answer and body: prints the no-response line and calls
    // failureHandler. Without successHandler: stops there. Otherwise the body is decoded
    // to ResponseType; on failure failureHandler is called and the parse-error block is
    // printed, on success successHandler receives the value.
    template <class D = Derived>
    void req(FailureHandler failureHandler = {}, SuccessHandler<D> successHandler = {}) const {
        request<D>(dataRequest(), std::move(failureHandler), std::move(successHandler));
    }

    // As req, but an answer whose status is not 2xx goes to failureHandler whatever
    // its body holds (one that decodes is said on the console: "API Error Status: HTTP
    // 503 from URL").
    template <class D = Derived>
    void reqSucceeding(FailureHandler failureHandler = {},
                       SuccessHandler<D> successHandler = {}) const {
        requestSucceeding<D>(dataRequest(), std::move(failureHandler), std::move(successHandler));
    }

    template <class D = Derived>
    static void request(const Derived& entry, FailureHandler failureHandler = {},
                        SuccessHandler<D> successHandler = {}) {
        entry.template req<D>(std::move(failureHandler), std::move(successHandler));
    }

    // As req, for a request already issued.
    template <class D = Derived>
    // dataRequeset: kept spelling (docs/glossary.md)
    static void request(const DataRequest& dataRequeset, FailureHandler failureHandler = {},
                        SuccessHandler<D> successHandler = {}) {
        respond<D>(dataRequeset, std::move(failureHandler), std::move(successHandler), false);
    }

    // As request, but an answer whose status is not 2xx is a failure.
    template <class D = Derived>
    static void requestSucceeding(const DataRequest& dataRequest,
                                  FailureHandler failureHandler = {},
                                  SuccessHandler<D> successHandler = {}) {
        respond<D>(dataRequest, std::move(failureHandler), std::move(successHandler), true);
    }

  private:
    const Derived& self() const { return static_cast<const Derived&>(*this); }

    template <class D>
    static void respond(const DataRequest& dataRequeset, FailureHandler failureHandler,
                        SuccessHandler<D> successHandler, bool successStatusOnly) {
        using T = typename D::ResponseType;
        static_assert(ResponseDecodable<T>, "ResponseType must decode from JSON");
        LineSink console = dataRequeset.console();
        dataRequeset.response([console, failureHandler = std::move(failureHandler),
                               successHandler = std::move(successHandler),
                               successStatusOnly](const DataResponse& res) {
            auto guarded = guardData(res, console);
            if (!guarded) {
                if (failureHandler) failureHandler(res);
                return;
            }
            if (!successHandler) return;
            std::optional<T> value;
            try {
                value.emplace(decodeAsSingle<D>(guarded->second));
            } catch (const std::exception& error) {
                if (failureHandler) failureHandler(res);
                RequestDebug::parseErrorHandle(
                    responseTypeName<T>(),
                    res.request ? std::optional<std::string>(res.request->url) : std::nullopt,
                    error, console);
                return;
            }
            // Decoded first, so that a body that does not decode is said as for any
            // call; one that decodes under another status than 2xx is said here.
            const long status = guarded->first.statusCode;
            if (successStatusOnly && (status < 200 || status >= 300)) {
                if (failureHandler) failureHandler(res);
                console("API Error Status: HTTP " + std::to_string(status) +
                        (res.request ? " from " + res.request->url : std::string()));
                return;
            }
            successHandler(*value);
        });
    }

    template <class D>
    static typename D::ResponseType decodeAsSingle(const HTTPBody& data) {
        static_assert(ResponseDecodable<typename D::ResponseType>,
                      "ResponseType must decode from JSON");
        return decodeJSON<typename D::ResponseType>(parseBodyLeniently(data));
    }

    // Issues the request and settles a promise with what settle makes of the outcome
    // (settle throws to reject).
    template <class Settle>
    auto settleWith(Settle settle) const {
        using Value = std::invoke_result_t<Settle, const DataResponse&>;
        return Promise<Value>([&](typename Promise<Value>::Resolver resolver) {
            dataRequest().response([resolver, settle](const DataResponse& res) {
                try {
                    resolver.fulfill(settle(res));
                } catch (...) {
                    resolver.reject(std::current_exception());
                }
            });
        });
    }
};

}  // namespace vellble
