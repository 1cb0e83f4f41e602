// quivern: the window program.

#include "ui/main/application.h"

int main(int argc, char** argv) {
    return quivern::ui::RunQuivern(argc, argv);
}
