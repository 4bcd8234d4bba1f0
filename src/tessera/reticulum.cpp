/*
 * Registers the Reticulum stack bindings on the package by handing it to rns::bind.
 */
#include "common.hpp"
#include "reticulum/stack.hpp"

namespace tessera {
void init_reticulum(nb::module_& package) { rns::bind(package); }
}  // namespace tessera
