// Boost.URL's compiled part, built into the library here: Debian ships its shared
// library in a package of its own, which nothing else would need.
#include <boost/url/src.hpp>
