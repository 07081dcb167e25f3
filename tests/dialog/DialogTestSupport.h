// Helpers for the dialog tests: a per-test time limit, a hand that answers message boxes, and
// tiny OpenEXR fixtures.
#pragma once

#include <QApplication>
#include <QCursor>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QString>
#include <QTimer>

#include <ImfRgbaFile.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quorvel::test::dialog {

// Ends the process when one test function takes longer than its limit, so that a dialog left
// waiting for input fails the run at once instead of hanging it. Arm in init(), disarm in
// cleanup().
class Watchdog {
public:
    ~Watchdog() { Disarm(); }

    void Arm(const char* testName, std::chrono::seconds limit = std::chrono::seconds(30)) {
        Disarm();
        m_armed = true;
        m_thread = std::thread([this, name = std::string(testName ? testName : "?"), limit] {
            std::unique_lock<std::mutex> lock(m_mutex);
            if (!m_wake.wait_for(lock, limit, [this] { return !m_armed; })) {
                std::fprintf(stderr, "FAIL: %s did not finish within %lld s (a modal window left open?)\n",
                             name.c_str(), static_cast<long long>(limit.count()));
                std::fflush(stderr);
                std::_Exit(3);
            }
        });
    }

    void Disarm() {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_armed = false;
        }
        m_wake.notify_all();
        if (m_thread.joinable()) m_thread.join();
    }

private:
    std::thread m_thread;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_armed = false;
};

// What a message box showed when it was answered.
struct BoxSeen {
    QString title;
    QString text;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    Qt::WindowModality modality = Qt::NonModal;
    bool staysOnTop = false;
    bool hasParent = false;
    int buttonCount = 0;
    int width = 0;                   // of the box as shown
    bool waitCursorShowing = false;  // the program's cursor while the box was up
};

// Answers every message box that comes up with its OK button, recording what it showed.
class BoxAnswerer {
public:
    BoxAnswerer() {
        m_timer.setInterval(10);
        QObject::connect(&m_timer, &QTimer::timeout, [this] { Poll(); });
        m_timer.start();
    }

    const std::vector<BoxSeen>& boxes() const { return m_boxes; }
    void clear() { m_boxes.clear(); }

private:
    void Poll() {
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            auto* box = qobject_cast<QMessageBox*>(widget);
            if (!box || !box->isVisible() || m_answered.contains(box)) continue;
            BoxSeen seen;
            seen.title = box->windowTitle();
            seen.text = box->text();
            seen.icon = box->icon();
            seen.modality = box->windowModality();
            seen.staysOnTop = box->windowFlags().testFlag(Qt::WindowStaysOnTopHint);
            seen.hasParent = box->parentWidget() != nullptr;
            seen.buttonCount = static_cast<int>(box->buttons().size());
            seen.width = box->width();
            const QCursor* cursor = QGuiApplication::overrideCursor();
            seen.waitCursorShowing = cursor && cursor->shape() == Qt::WaitCursor;
            m_boxes.push_back(seen);
            m_answered.append(box);
            QAbstractButton* ok = box->button(QMessageBox::Ok);
            QTimer::singleShot(0, box, [ok, box] {
                if (ok)
                    ok->click();
                else
                    box->reject();
            });
        }
        m_answered.removeIf([](const QPointer<QMessageBox>& box) { return box.isNull(); });
    }

    QTimer m_timer;
    std::vector<BoxSeen> m_boxes;
    QList<QPointer<QMessageBox>> m_answered;
};

// Writes a width × height RGBA half image whose samples are simple fractions (no two pixels
// alike), the data window starting at `origin`.
inline void WriteExr(const std::string& path, int width, int height, Imath::V2i origin = Imath::V2i(0, 0)) {
    std::vector<Imf::Rgba> pixels(static_cast<std::size_t>(width) * height);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            Imf::Rgba& p = pixels[static_cast<std::size_t>(y) * width + x];
            p.r = 0.25f + 0.5f * x;
            p.g = 0.125f * y;
            p.b = -1.5f;
            p.a = 1.0f;
        }
    }
    const Imath::Box2i window(origin, origin + Imath::V2i(width - 1, height - 1));
    Imf::RgbaOutputFile file(path.c_str(), Imf::Header(window, window), Imf::WRITE_RGBA);
    file.setFrameBuffer(pixels.data() - origin.x - static_cast<std::ptrdiff_t>(origin.y) * width, 1, width);
    file.writePixels(height);
}

// An image whose header promises more pixels than the program may hold; no pixels follow.
inline void WriteHugeExrHeader(const std::string& path) {
    const Imath::Box2i window(Imath::V2i(0, 0), Imath::V2i(59999, 59999));
    Imf::Header header(window, window);
    header.compression() = Imf::ZIP_COMPRESSION;
    Imf::RgbaOutputFile file(path.c_str(), header, Imf::WRITE_RGBA);
}

}  // namespace quorvel::test::dialog
