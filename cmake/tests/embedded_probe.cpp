// The code order probe's stand-in for a file compiled into the program: named like the generated sources that
// hold them, and linked ahead of the probe's own code, so that only the order's script puts it after the
// probe's own read-only data.
extern "C" {
extern const unsigned char embedded_probe_data[4096];
const unsigned char embedded_probe_data[4096] = {1};
}
