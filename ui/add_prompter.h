// SPDX-License-Identifier: GPL-2.0-or-later
// The prompter of Add: questions go to the user as they come; a message
// (a box with OK alone) is shown once per file however often the steps of
// Add give it, and when many files are added the messages are collected
// for one summary instead of one box each.
#pragma once

#include "pipeline/reporting.h"

#include <QString>
#include <QStringList>
#include <set>
#include <string>

namespace kestrel::ui {

class AddPrompter : public Prompter {
public:
    AddPrompter(Prompter& user, bool collect) : m_user(user), m_collect(collect) {}

    // The messages that follow are about this file.
    void startFile(const QString& path)
    {
        m_file = path;
        m_shown.clear();
    }
    BoxAnswer ask(const BoxRequest& request) override
    {
        if (request.buttons != BoxButtons::Ok)
            return m_user.ask(request);
        if (!m_shown.insert(request.text).second)
            return BoxAnswer::Ok;
        if (!m_collect)
            return m_user.ask(request);
        m_problems << m_file + QStringLiteral(": ") + QString::fromStdString(request.text);
        return BoxAnswer::Ok;
    }
    // Collected messages, each "file: text".
    const QStringList& problems() const { return m_problems; }
    void addProblem(const QString& text) { m_problems << m_file + QStringLiteral(": ") + text; }

private:
    Prompter& m_user;
    bool m_collect;
    QString m_file;
    std::set<std::string> m_shown;
    QStringList m_problems;
};

} // namespace kestrel::ui
