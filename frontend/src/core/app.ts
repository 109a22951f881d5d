import { command } from "./commands";

/** The program's own build version, e.g. "0.1.0-alpha.1". */
export function appVersion(): Promise<string> {
  return command("app_version", {});
}

/** The user's interface language as a BCP 47 tag. */
export function getLocale(): Promise<string> {
  return command("get_locale", {});
}

/** The two window flags the core forgets at exit; the page sends them at start-up. */
export function setGeneralSettings(minimizeToTray: boolean, confirmOnQuit: boolean): Promise<null> {
  return command("set_general_settings", { minimizeToTray, confirmOnQuit });
}

/** Stops the model servers and ends the program; the answer may not arrive before the window goes. */
export function confirmedQuit(): Promise<null> {
  return command("confirmed_quit", {});
}
