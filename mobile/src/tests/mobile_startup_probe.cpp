#include "mobile/src/mobile_startup.h"

#include <QString>
#include <QUrl>

#include <vector>

// The application's start-up on the QML document named by the first argument in place of the
// interface, so that tests see what the start-up hands a document. The rest goes to Qt as usual.
int main(int argc, char** argv)
{
    if (argc < 2)
        return 2;
    QUrl const document = QUrl::fromLocalFile(QString::fromLocal8Bit(argv[1]));
    std::vector<char*> arguments { argv[0] };
    for (int i = 2; i < argc; ++i)
        arguments.push_back(argv[i]);
    arguments.push_back(nullptr);
    int count = static_cast<int>(arguments.size()) - 1;
    return corvantic_mobile::run_mobile_application(count, arguments.data(), document);
}
