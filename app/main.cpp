#include "app/CPelorinApp.h"

int main(int argc, char** argv)
{
    pelorin::CPelorinApp app;
    return app.Run(argc, argv);
}
