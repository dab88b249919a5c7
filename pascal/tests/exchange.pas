{ The Pascal side of the exchange tests; exchange.c is its twin and fills
  and checks exactly the same values.
    exchange_pas produce STREAM N   waits for a line on stdin (the
                                    consumer's "ready"), publishes the
                                    parameter block, writes N blocks
    exchange_pas consume STREAM N   claims a slot, prints "ready", reads N
                                    blocks (by copy, by pointer and in
                                    batches, in turn), checks them and the
                                    parameter block, removes the stream
  Exit status 0 only when everything arrived intact. }
program exchange;

uses
  tolvane;

const
  WaitMs = 60000;   { only a hung peer ever reaches it }
  BatchCells = 4;

procedure FillBlock(var b: TDataArray; k: Int32);
var
  i: Int32;
begin
  FillChar(b, SizeOf(b), $EE);   { the reserved tail keeps $EE; consumers ignore it }
  b.NMaxItems := MAXITEMS;
  b.NItems := 1 + k mod MAXITEMS;
  b.ItemSize := 4;
  b.TimestampOrig := 7 * k;
  b.TimestampDest := -k - 1;
  b.TimeCorrection := k xor $5A5A;
  for i := 0 to 8 do
    b.UserData[i] := 100 * k + i;
  b.IsBlockDevice := k and 1;
  for i := 0 to 15 do
    b.MaskIs24[i] := 16 * k + i;
  for i := 0 to MAXITEMS - 1 do
    if Odd(i) then
      b.Buf[i] := -(1000 * k + i)
    else
      b.Buf[i] := 1000 * k + i;
end;

procedure FillParams(var p: TADParams);
var
  i, j, c: Integer;
begin
  FillChar(p, SizeOf(p) - SizeOf(p.Reserved), 0);
  p.BinWidthUs := 250;
  p.UsedChanNumber := 16;
  p.MaxChanNumber := MAXITEMS;
  p.AdRangeIndex := 3;
  p.CalChannel := 5;
  p.CalThreshold := -100;
  p.CalCode := -7;
  p.IntCode := 1234567;
  for i := 0 to 80 do
    p.ChBuffer[i] := AnsiChar(32 + (i * 7) mod 95);
  { label j holds j mod 10 letters: empty, partly filled and full labels }
  for j := 0 to MAXITEMS - 1 do
    for c := 0 to j mod 10 - 1 do
      p.Labels[j][c] := AnsiChar(Ord('A') + (j + c) mod 26);
end;

function Produce(const stream: AnsiString; n: Int32): Integer;
var
  w: Pointer;
  line: AnsiString;
  block: TDataArray;
  params: TADParams;
  k: Int32;
begin
  Result := 1;
  if Eof(Input) then
  begin
    WriteLn(StdErr, 'producer: no ready line from the consumer');
    Exit;
  end;
  ReadLn(line);
  w := kx_OpenWrite(PAnsiChar(stream), 0, 4000);
  if w = nil then
  begin
    WriteLn(StdErr, 'producer: ', kx_LastError);
    Exit;
  end;
  FillParams(params);
  Move(params, kx_GetParamPtr(w)^, SizeOf(params) - SizeOf(params.Reserved));
  for k := 0 to n - 1 do
  begin
    FillBlock(block, k);
    if kx_Write(w, @block, SizeOf(block)) = KX_WRITE_REJECTED then
    begin
      WriteLn(StdErr, 'producer: block ', k, ' rejected');
      Exit;
    end;
  end;
  kx_CloseWrite(w);
  Result := 0;
end;

{ Compares n bytes; prints the first difference. }
function SameBytes(got, want: PByte; n: Integer; const what: AnsiString; k: Int32): Boolean;
var
  i: Integer;
begin
  for i := 0 to n - 1 do
    if got[i] <> want[i] then
    begin
      WriteLn(StdErr, 'consumer: ', what, ' ', k, ' differs at byte ', i, ': ', got[i], ', expected ', want[i]);
      Exit(False);
    end;
  Result := True;
end;

function CheckBlock(rec: Pointer; len: UInt32; k: Int32): Boolean;
var
  want: TDataArray;
begin
  FillBlock(want, k);
  if len <> SizeOf(TDataArray) then
  begin
    WriteLn(StdErr, 'consumer: block ', k, ' has length ', len);
    Exit(False);
  end;
  Result := SameBytes(rec, @want, SizeOf(want) - SizeOf(want.Reserved), 'block', k);
end;

{ Reads the blocks from k on, one way or another by k: returns how many. }
function ReadSome(r: Pointer; k, n: Int32; var cells: array of Byte; var ok: Boolean): Int32;
var
  copy: TDataArray;
  p: Pointer;
  lengths: array[0..BatchCells - 1] of UInt32;
  i, got: Int32;
begin
  Result := 1;
  case k mod 3 of
    0: ok := CheckBlock(@copy, kx_Read(r, @copy), k);
    1: ok := CheckBlock(p, kx_ReadPtr(r, @p), k);
  else
    begin
      got := BatchCells;
      if got > n - k then
        got := n - k;
      got := kx_ReadBatch(r, @cells[0], got, @lengths[0]);
      for i := 0 to got - 1 do
        if ok then
          ok := CheckBlock(@cells[i * KX_DEFAULT_ITEM_SIZE], lengths[i], k + i);
      Result := got;
    end;
  end;
end;

function Consume(const stream: AnsiString; n: Int32): Integer;
var
  r: Pointer;
  k: Int32;
  ok: Boolean;
  params: TADParams;
  cells: array of Byte;
begin
  Result := 1;
  r := kx_OpenRead(PAnsiChar(stream));
  if (r = nil) or (kx_TailIs(r) < 0) then
  begin
    WriteLn(StdErr, 'consumer: no reader slot: ', kx_LastError);
    Exit;
  end;
  WriteLn('ready');
  Flush(Output);
  SetLength(cells, BatchCells * KX_DEFAULT_ITEM_SIZE);
  ok := True;
  k := 0;
  while ok and (k < n) do
  begin
    if kx_WaitForData(r, WaitMs) = 0 then
    begin
      WriteLn(StdErr, 'consumer: block ', k, ' never came');
      Exit;
    end;
    k := k + ReadSome(r, k, n, cells, ok);
  end;
  if ok and (kx_ReadSeq(r) <> UInt64(n)) then
  begin
    WriteLn(StdErr, 'consumer: record number ', kx_ReadSeq(r), ', expected ', n);
    ok := False;
  end;
  FillParams(params);
  ok := ok and SameBytes(kx_GetParamPtr(kx_HandleIs(r)), @params, SizeOf(params) - SizeOf(params.Reserved),
    'parameter block', 0);
  if ok and (kx_LostRecords(r) <> 0) then
  begin
    WriteLn(StdErr, 'consumer: ', kx_LostRecords(r), ' records lost');
    ok := False;
  end;
  kx_CloseRead(r);
  kx_RemoveStream(PAnsiChar(stream));
  if ok then
  begin
    WriteLn(StdErr, 'consumer: ', n, ' blocks and the parameter block with all ', MAXITEMS, ' labels intact');
    Result := 0;
  end;
end;

var
  n: Int32;
  code: Integer;
begin
  n := 0;
  code := 0;
  if ParamCount = 3 then
    Val(ParamStr(3), n, code);
  if (ParamCount <> 3) or (code <> 0) or (n < 1) or (n >= KX_DEFAULT_ITEMS)
    or ((ParamStr(1) <> 'produce') and (ParamStr(1) <> 'consume')) then
  begin
    WriteLn(StdErr, 'usage: exchange_pas produce|consume STREAM N (N from 1 to ', KX_DEFAULT_ITEMS - 1, ')');
    Halt(2);
  end;
  if ParamStr(1) = 'produce' then
    Halt(Produce(ParamStr(2), n))
  else
    Halt(Consume(ParamStr(2), n));
end.
