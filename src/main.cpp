/*
 * Entry point that hands control to corlumo::run, which exits itself.
 */
#include "app/run.hpp"

int main() { corlumo::run(); }
