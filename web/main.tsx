import "./assets/base.css";
import "./app/app.css";
import { startApp } from "./app/bootstrap";

void startApp(document.getElementById("root")!);
