// The module's entry point initpytorv.
#include <boost/python.hpp>

BOOST_PYTHON_MODULE(pytorv) {}
