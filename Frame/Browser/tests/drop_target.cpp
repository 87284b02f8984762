// A drop target of another program, as a file manager is one: a window that takes any drop and
// writes each offered format with the data it got for it ("FORMAT: DATA", line breaks as "|"),
// then ends.
#include <ui/lsan.h>

#include <QApplication>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QMimeData>
#include <QWidget>

#include <cstdio>

namespace {

class Target final : public QWidget {
 public:
  Target() {
    setAcceptDrops(true);
    setWindowTitle(QStringLiteral("Drop Target"));
    resize(300, 300);
  }

 protected:
  void dragEnterEvent(QDragEnterEvent* e) override { e->acceptProposedAction(); }
  void dragMoveEvent(QDragMoveEvent* e) override { e->acceptProposedAction(); }
  void dropEvent(QDropEvent* e) override {
    e->acceptProposedAction();
    for (const QString& format : e->mimeData()->formats()) {
      QByteArray data = e->mimeData()->data(format);
      data.replace("\r\n", "|").replace('\n', '|');
      std::printf("%s: %s\n", format.toUtf8().constData(), data.constData());
    }
    std::fflush(stdout);
    QApplication::exit(0);
  }
};

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  Target target;
  target.move(600, 100);
  target.show();
  return app.exec();
}
