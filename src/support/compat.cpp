// tessera._compat: the `override` marker, from typing or else from `overrides`.
#include "common.hpp"

namespace tessera {

namespace {
PyObject* g_override = nullptr;  // kept for the interpreter's lifetime
}

// A new reference to the stored marker, which exists only once init_compat has run.
nb::object override_marker() { return nb::borrow(g_override); }

void init_compat(nb::module_& m) {
    nb::object callable = nb::module_::import_("collections.abc").attr("Callable");
    nb::module_ typing = nb::module_::import_("typing");
    nb::object any = typing.attr("Any");
    nb::object cast = typing.attr("cast");
    m.attr("Callable") = callable;
    m.attr("Any") = any;
    m.attr("cast") = cast;

    nb::object marker;
    if (nb::hasattr(typing, "override")) {
        marker = typing.attr("override");
    } else {
        marker = nb::module_::import_("overrides").attr("override");  // ImportError propagates
    }
    nb::object callable_any = callable[nb::make_tuple(nb::ellipsis(), any)];
    nb::list params;
    params.append(callable_any);
    nb::object decorator_type = callable[nb::make_tuple(params, callable_any)];
    // typing.cast returns the marker unchanged at run time; it only tells type checkers it is a
    // Callable[[Callable[..., Any]], Callable[..., Any]].
    marker = cast(decorator_type, marker);
    m.attr("override") = marker;
    // This reference is the module's own, so it holds even if the module attribute is later
    // rebound.
    g_override = marker.inc_ref().ptr();
    nb::list all;
    // A star import brings in only the marker; Callable, Any and cast stay plain attributes.
    all.append("override");
    m.attr("__all__") = all;
}

}  // namespace tessera
