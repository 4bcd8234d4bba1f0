// tessera.types: builds the module from its parts, in the order it lists
// them: the message errors, the callback holders, encode_chunked, Headers,
// HttpRequest, reason_text, HttpResponse. The records live in
// message_objects.cpp, their byte form and parsing in message_convert.cpp,
// the header mapping in headers.cpp, the callback holders in
// callback_holders.cpp, HttpStatusError in status_error.py.
//
// Plan. Runs once, at import, with the GIL held. A core SerializeError that
// reaches Python through any binding (not only bytes()) becomes
// HttpSerializerError with the same text.

#include "message_objects.hpp"
#include "types.hpp"
#include "embedded/status_error_py.hpp"
#include "reticulum/embedded.hpp"

namespace tessera {

using namespace messages;

namespace {

nb::object new_error(const char* name, const char* doc) {
    return nb::steal(check(PyErr_NewExceptionWithDoc(name, doc, PyExc_Exception, nullptr)));
}

void translate_serialize_error(const std::exception_ptr& error, void*) {
    try {
        std::rethrow_exception(error);
    } catch (const http::SerializeError& e) {
        PyErr_SetString(g_serializer_error, e.what());
    }
}

}  // namespace

void init_types(nb::module_& m) {
    g_http11 = keep(nb::str("HTTP/1.1"));

    nb::object parser_error =
        new_error("tessera.types.HttpParserError", "Exception raised for HTTP parsing errors.");
    g_parser_error = keep(parser_error);
    m.attr("HttpParserError") = parser_error;
    nb::object serializer_error =
        new_error("tessera.types.HttpSerializerError", "Exception raised for HTTP serialization errors.");
    g_serializer_error = keep(serializer_error);
    m.attr("HttpSerializerError") = serializer_error;
    nb::register_exception_translator(translate_serialize_error);
    nb::dict space;
    space["__name__"] = "tessera.types";
    rns::run_embedded(embedded::status_error_py, "tessera/status_error.py", space);
    g_status_error = keep(space["HttpStatusError"]);
    m.attr("HttpStatusError") = space["HttpStatusError"];

    bind_callback_holders(m);
    bind_encode_chunked(m);
    bind_headers(m);
    bind_request(m);
    m.def("reason_text", [](nb::handle status) { return reason_for(status); }, nb::arg("status").none(),
          nb::sig("def reason_text(status: int) -> str"), "Return default reason phrase for status code.");
    bind_response(m);

    g_llhttp_error = keep(new_error("tessera.types._LlhttpError",
                                    "llhttp's own report of a parse error: its error name and reason text."));
    m.attr("_LlhttpError") = nb::handle(g_llhttp_error);
}

}  // namespace tessera
