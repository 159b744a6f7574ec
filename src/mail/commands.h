#pragma once
// Front-end commands of the e-mail area: SMTP accounts, sending and testing,
// photo preparation, MJML rendering, templates, lab contacts, logo colours.
namespace ostrel {
class Dispatcher;
void register_mail_commands(Dispatcher& dispatcher);
}  // namespace ostrel
