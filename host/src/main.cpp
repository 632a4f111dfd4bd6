// Placeholder host window until the application shell lands.
#include "config.h"

#include <QApplication>
#include <QLabel>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QLabel label(QString::fromUtf8(orvane::config::product_name.data(),
                                   static_cast<int>(orvane::config::product_name.size())));
    label.resize(240, 620);
    label.show();
    return QApplication::exec();
}
