/*
 * Program entry, which returns entry::run's exit status.
 */
#include "entry.hpp"

int main(int argc, char** argv) { return zelnar_billing::entry::run(argc, argv); }
