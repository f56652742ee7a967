#pragma once
// The settings and catalogue menus a bare command opens in the chat: the
// tools, the permission rules, the approval modes, the MCP servers, the
// hooks, the model picker, the agent definitions and the command help.
// Each is a full menu (menus.h), built afresh from the session's services
// every time it opens, so the input filters it and Enter runs or inserts
// the row's command.
//
// Everything a menu shows that came from outside the program (tool and
// agent descriptions, rule texts, server names and targets, hook commands)
// is sanitised; server targets also lose the secrets they may carry.
#include <string>
#include <string_view>

#include "chat/model.h"
#include "commands/dispatcher.h"

namespace pelkaris::chat {

// Opens the menu or option list a bare command word asks for (its row's
// BareAction). False, with nothing opened, for an action that is no menu,
// a missing service or an empty source (no MCP servers, no hooks, no
// agents); the approval, help, effort and footer lists always open.
bool OpenSettingsMenu(ChatModel& m, commands::BareAction action);

// The model picker: "Auto" (the router) first, then the configured models
// by name, the active one selected. False without a configuration or
// models.
bool OpenModelPicker(ChatModel& m);

// An MCP server's target as the menu shows it: a URL without its user
// part and with its query values masked; a command line with the values
// of secret-named options and of VARIABLE=VALUE words masked.
std::string MaskServerTarget(std::string_view target);

}  // namespace pelkaris::chat
