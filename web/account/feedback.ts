// Feedback to the people who make the app: one POST to the cloud service's "/feedback",
// with the app's version when the host tells it and the linked device's token if any.
import { feedbackServiceConfigured, serviceEndpoints } from "../services/endpoints";
import { app } from "../host";

const feedbackTimeoutMs = 8000;

/** The failure of a send in a build without a feedback service. */
export const noFeedbackServiceText = "This build has no feedback service, so feedback can't be sent.";

async function appVersion(): Promise<string | undefined> {
  try {
    const version = await app.getVersion();
    return typeof version === "string" && version !== "" ? version : undefined;
  } catch {
    return undefined;
  }
}

/** Posts feedback to the people who make the app; rejects with the service's error text. */
export async function sendFeedback(message: string, context: string, deviceToken?: string): Promise<void> {
  if (!feedbackServiceConfigured()) throw new Error(noFeedbackServiceText);
  const body: Record<string, unknown> = { message, context };
  const version = await appVersion();
  if (version !== undefined) body.appVersion = version;
  const headers: Record<string, string> = { "Content-Type": "application/json" };
  if (deviceToken) headers.Authorization = `Bearer ${deviceToken}`;
  const controller = new AbortController();
  const timer = setTimeout(() => controller.abort(), feedbackTimeoutMs);
  try {
    const response = await fetch(`${serviceEndpoints().cloudApiBase}/feedback`, {
      method: "POST",
      headers,
      body: JSON.stringify(body),
      signal: controller.signal,
    });
    if (response.ok) return;
    let error: unknown;
    try {
      error = ((await response.json()) as { error?: unknown } | null)?.error;
    } catch {
      error = undefined;
    }
    throw new Error(typeof error === "string" && error !== "" ? error : `Feedback send failed (${response.status})`);
  } finally {
    clearTimeout(timer);
  }
}
