// orvanel-server: the gRPC server of the knowledge-graph database.
#include "server/process.h"

int main(int argc, char** argv) {
    return orvanel::server::server_main(argc, argv);
}
